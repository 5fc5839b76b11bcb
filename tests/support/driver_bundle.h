#pragma once
// HTML device driver bundles and a device-request connection for tests of the driver manager and
// of the sessions that own one: a bundle zipped with zip(1), and a connection that reports the
// driver values a device gave and, when asked, holds the threads other than its maker's at a gate.
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"
#include "support/file_text.h"
#include "support/run_program.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {

constexpr long kDriverZipTime = 1600000000;

// An interface definition with one query of one uint8 answer per name.
inline std::string driverQueries(const std::vector<std::string>& names) {
  std::string xml = "<utrelk_queries>";
  int id = 1;
  for (const auto& name : names) {
    xml += "<query id=\"" + std::to_string(id++) + "\" name=\"" + name +
           "\"><request/><response><parameter name=\"v\" type=\"uint8\"/></response></query>";
  }
  return xml + "</utrelk_queries>";
}

// A device's bundle zipped with zip(1) into `zip`: the interface definition, a static page and,
// when given, a manifest; `work` is the folder it is made in.
inline void makeDriverBundle(const boost::filesystem::path& work, const std::string& zip,
                             const std::vector<std::string>& names, const std::string& manifest = std::string(),
                             long time = kDriverZipTime) {
  namespace fs = boost::filesystem;
  fs::remove_all(work);
  fs::create_directories(work / "trelk");
  fs::create_directories(work / "static");
  writeFile((work / "trelk/utrelk_queries.xml").string(), driverQueries(names));
  writeFile((work / "static/index.html").string(), "<html></html>");
  if (!manifest.empty()) writeFile((work / "manifest.json").string(), manifest);
  // zip(1) adds ".zip" to a name without it.
  const std::string made = work.string() + ".zip";
  fs::remove(made);
  ASSERT_EQ(runProgram({"sh", "-c", "cd '" + work.string() + "' && zip -qr '" + made + "' ."}), 0);
  fs::rename(made, zip);
  const utimbuf times{time, time};
  ::utime(zip.c_str(), &times);
}

// A device-request connection that only reports the driver values the device gave. Gated: the
// driver values wait, on every thread but the maker's, until open() (at most 10 s).
class FakeDeviceConnection : public UTrelkConnectionWrapperInterface {
 public:
  FakeDeviceConnection(std::string version, std::string url, bool gated = false)
      : version_(std::move(version)), url_(std::move(url)), open_(!gated) {}
  bool sendAndReceive(uint8_t*, size_t, size_t, size_t&, size_t, size_t, int& error, int&) override {
    error = Event::INTERNAL_ERROR;
    return false;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closes_;
  }
  bool isOpen() override { return true; }
  std::string customUrl() override {
    pass();
    std::lock_guard<std::mutex> lock(mutex_);
    return url_;
  }
  void setCustomUrl(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = url;
  }
  std::string microVersion() override {
    pass();
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
  }
  void setMicroVersion(const std::string& version) override {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = version;
  }
  ConnectionType connectionType() override { return P2P; }
  boost::shared_ptr<AbstractConnection> getConnection() override { return {}; }

  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  // True once a thread other than the maker's waits at the gate.
  bool waitEntered(int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void pass() {
    if (std::this_thread::get_id() == owner_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }

  const std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string version_;
  std::string url_;
  bool open_;
  bool entered_ = false;
  int closes_ = 0;
};

}  // namespace test
}  // namespace trelk
