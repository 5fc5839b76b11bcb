#pragma once
// What the NAT analysis tests share: namespace options with an IPv4 address (name lookups with
// the address-configured flag need one), a scope that points both STUN server keys at the
// test's own address and cleans up after, a recorder of plain callbacks, and named network
// namespaces for the server and NAT sides of a topology.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "support/configuration_access.h"
#include "support/network_namespace.h"
#include "support/run_program.h"
#include "util/stun/stun_test_peer.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {
namespace test {

// A namespace whose only non-loopback address is 198.18.0.2/24 on "tv0", with no default route.
inline trelk::test::NetworkNamespaceOptions isolatedOptions() {
  trelk::test::NetworkNamespaceOptions options;
  options.veths.push_back({"tv0", "198.18.0.2/24", "tv1", "", true});
  return options;
}

// Inside a namespace child: the configuration located, both STUN server keys set to `server`,
// and at the end every handler still posted run and the keys back at their defaults.
class AnalysisScope {
 public:
  explicit AnalysisScope(const std::string& server = "127.0.0.1") {
    set(configkey::stunServer, server);
    set(configkey::stunServerDNS, server);
  }
  ~AnalysisScope() {
    EXPECT_TRUE(drainSharedIo());
    trelk::test::ConfigurationAccess::resetToDefaults();
  }
  static void set(int key, const std::string& value) {
    ASSERT_TRUE(trelk::test::ConfigurationAccess::impl().item(key).setFromString(value));
  }

 private:
  trelk::test::ScopedConfigurationLocated located_;
};

// Counts calls of the callbacks it hands out and where they ran.
class CallCounter {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      onPool_ = onPool_ && TrelkIoServiceSingleton::instance().get_executor().running_in_this_thread();
      threads_.push_back(std::this_thread::get_id());
      cond_.notify_all();
    };
  }
  bool waitFor(int n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  bool allOnPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onPool_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int count_ = 0;
  bool onPool_ = true;
  std::vector<std::thread::id> threads_;
};

// A named network namespace for the far side of a topology, removed at the end. Its name holds
// the pid so that parallel tests do not meet.
class NamedNamespace {
 public:
  explicit NamedNamespace(const std::string& role) : name_("trelk-" + role + "-" + std::to_string(::getpid())) {
    ok_ = trelk::test::ip({"netns", "add", name_}) && exec({"ip", "link", "set", "lo", "up"});
  }
  ~NamedNamespace() { (void)trelk::test::ip({"netns", "del", name_}); }
  NamedNamespace(const NamedNamespace&) = delete;
  NamedNamespace& operator=(const NamedNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // argv prefixed so that it runs inside the namespace.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> all{"ip", "netns", "exec", name_};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }
  bool exec(const std::vector<std::string>& argv) const { return trelk::test::runProgram(inside(argv)) == 0; }
  // Moves interface `dev` of the calling namespace into this one.
  bool take(const std::string& dev) const { return trelk::test::ip({"link", "set", dev, "netns", name_}); }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace test
}  // namespace stun
}  // namespace trelk
