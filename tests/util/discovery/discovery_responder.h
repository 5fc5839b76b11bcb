#pragma once
// The python3 discovery responder (discovery_responder.py) as a test peer: one process plays the
// devices it is given on one UDP port, on the calling namespace or inside a named one, and
// records every request and answer with its time (the steady clock's milliseconds) in a state
// file that the test reads. Started and stopped by pid; every wait is bounded.
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <json/value.h>
#include <json/writer.h>

#include "support/file_text.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "util/stun/nat_test_support.h"
#include "util/stun/stun_server_process.h"

namespace trelk {
namespace test {

// One device the responder plays; see the script for the malformed forms.
struct ResponderDevice {
  ResponderDevice(std::string id_, std::string address_ = "0.0.0.0", uint16_t port_ = 0, int type_ = 1)
      : id(std::move(id_)), address(std::move(address_)), port(port_), type(type_) {}
  std::string id;
  std::string address;
  uint16_t port;
  int type;
  std::vector<std::pair<int, std::string>> info;
  int delayMs = 0;
  bool any = false;   // answers whatever id is searched
  bool once = false;  // answers the first matching request only
  std::string malformed;
};

class DiscoveryResponder {
 public:
  static std::string script() {
    return testSourcePath("util/discovery/discovery_responder.py");
  }

  DiscoveryResponder(const TempDir& dir, const std::string& name)
      : state_((dir / (name + ".state")).string()), log_((dir / (name + ".log")).string()) {}
  ~DiscoveryResponder() { stop(); }
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Starts the responder bound to `bind`:`listenPort` (0: a free port), inside `ns` when given,
  // and waits until it reports its port; false when it did not come up.
  bool start(const std::vector<ResponderDevice>& devices, uint16_t listenPort = 0,
             const std::string& bind = "0.0.0.0", const stun::test::NamedNamespace* ns = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/python3", script(), state_, bind, std::to_string(listenPort),
                                     json(devices)};
    if (ns != nullptr) argv = ns->inside(argv);
    if (!process_.start(argv, log_)) return false;
    return port() != 0;
  }
  void stop() { process_.stop(); }

  // The bound port, once reported (0 when not within the wait).
  uint16_t port(int ms = 10000) const {
    uint16_t found = 0;
    (void)waitUntil(
        [&] {
          for (const std::string& l : lines())
            if (l.rfind("port ", 0) == 0) found = static_cast<uint16_t>(std::stoi(l.substr(5)));
          return found != 0;
        },
        ms);
    return found;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(fileText(state_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The lines that start with `prefix` and a space, split into their words.
  std::vector<std::vector<std::string>> records(const std::string& prefix) const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : lines()) {
      if (l.rfind(prefix + " ", 0) != 0) continue;
      std::istringstream words(l);
      std::vector<std::string> record;
      for (std::string w; words >> w;) record.push_back(w);
      out.push_back(record);
    }
    return out;
  }
  size_t count(const std::string& prefix) const { return records(prefix).size(); }
  bool waitFor(const std::string& prefix, size_t n = 1, int ms = 10000) const {
    return waitUntil([&] { return count(prefix) >= n; }, ms);
  }
  // The steady clock's time just before the first answer of device `id` was sent, waiting up to
  // `ms` for the record (written after the send); the clock's epoch when none came.
  std::chrono::steady_clock::time_point firstAnswer(const std::string& id, int ms = 5000) const {
    std::chrono::steady_clock::time_point at;
    (void)waitUntil(
        [&] {
          for (const auto& r : records("answer")) {
            if (r.size() == 4 && r[1] == id) {
              at = std::chrono::steady_clock::time_point(std::chrono::milliseconds(std::stoll(r[3])));
              return true;
            }
          }
          return false;
        },
        ms);
    return at;
  }

 private:
  static std::string json(const std::vector<ResponderDevice>& devices) {
    Json::Value list(Json::arrayValue);
    for (const ResponderDevice& d : devices) {
      Json::Value v(Json::objectValue);
      v["id"] = d.id;
      v["address"] = d.address;
      v["port"] = d.port;
      v["type"] = d.type;
      v["delay_ms"] = d.delayMs;
      v["any"] = d.any;
      v["once"] = d.once;
      if (!d.malformed.empty()) v["malformed"] = d.malformed;
      Json::Value info(Json::arrayValue);
      for (const auto& entry : d.info) {
        Json::Value pair(Json::arrayValue);
        pair.append(entry.first);
        pair.append(entry.second);
        info.append(pair);
      }
      v["info"] = info;
      list.append(v);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, list);
  }

  const std::string state_;
  const std::string log_;
  stun::test::ServerProcess process_;
};

}  // namespace test
}  // namespace trelk
