#pragma once
// What the LAN discovery tests share: a scope for a namespace child (configuration located, the
// shared io service drained and the keys back at their defaults at the end), recorders of the
// search's completion and of a one-device search's callback, and the topology with a responder
// in a second namespace.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/call_recorder.h"
#include "support/configuration_access.h"
#include "support/network_namespace.h"
#include "util/discovery/discovery_utility.h"
#include "util/discovery/local_discover_one.h"
#include "util/stun/nat_test_support.h"
#include "util/stun/stun_test_peer.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {

using SteadyClock = std::chrono::steady_clock;

class DiscoveryScope {
 public:
  ~DiscoveryScope() {
    EXPECT_TRUE(stun::test::drainSharedIo());
    ConfigurationAccess::resetToDefaults();
  }
  static void set(int key, const std::string& value) {
    ASSERT_TRUE(ConfigurationAccess::impl().item(key).setFromString(value));
  }

 private:
  ScopedConfigurationLocated located_;
};

// A namespace holding 198.18.0.2/24 on `nearEnd`, whose veth peer `farEnd` is left for
// moveFarEnd.
inline NetworkNamespaceOptions twoSidedOptions(const std::string& nearEnd, const std::string& farEnd) {
  NetworkNamespaceOptions options;
  options.veths.push_back({nearEnd, "198.18.0.2/24", farEnd, "", true});
  return options;
}

// Moves `farEnd` into `far` and gives it 198.18.0.1/24 there, up.
inline ::testing::AssertionResult moveFarEnd(const stun::test::NamedNamespace& far, const std::string& farEnd) {
  if (!far.ok()) return ::testing::AssertionFailure() << "no namespace " << far.name();
  if (!far.take(farEnd) || !far.exec({"ip", "addr", "add", "198.18.0.1/24", "dev", farEnd}) ||
      !far.exec({"ip", "link", "set", farEnd, "up"}))
    return ::testing::AssertionFailure() << farEnd << " could not be moved into " << far.name();
  return ::testing::AssertionSuccess();
}

inline bool onSharedIo() { return TrelkIoServiceSingleton::instance().get_executor().running_in_this_thread(); }

struct SearchRun {
  DiscoveryUtility::peers_t peers;
  SteadyClock::time_point when;
  bool onIo = false;
};

// Records every run of the completions it hands out.
class SearchRecorder : public CallRecorder<SearchRun> {
 public:
  using Run = SearchRun;
  DiscoveryUtility::callback_t callback() {
    return [this](DiscoveryUtility::peers_t& peers) { record(Run{peers, SteadyClock::now(), onSharedIo()}); };
  }
  bool waitFor(size_t n = 1, int ms = 10000) { return CallRecorder<Run>::waitFor(n, ms); }
  std::vector<Run> runs() { return calls(); }
  // The peers of the first run; empty when none ran.
  DiscoveryUtility::peers_t peers() {
    const std::vector<Run> all = calls();
    return all.empty() ? DiscoveryUtility::peers_t() : all.front().peers;
  }
};

struct DiscoverOneCall {
  boost::system::error_code ec;
  LocalDiscoveredPeer peer;
  SteadyClock::time_point when;
  bool onIo = false;
  bool insideAbort = false;
};

// Records every call of the one-device callbacks it hands out, with where it ran.
class DiscoverOneRecorder : public CallRecorder<DiscoverOneCall> {
 public:
  using Call = DiscoverOneCall;
  LocalDiscoverySearch::callback_t callback() {
    return [this](const boost::system::error_code& ec, LocalDiscoveredPeer peer) {
      record(Call{ec, std::move(peer), SteadyClock::now(), onSharedIo(), insideAbort()});
    };
  }
  bool waitFor(size_t n = 1, int ms = 10000) { return CallRecorder<Call>::waitFor(n, ms); }
  // Marks the calling thread while it runs abort().
  static bool& insideAbort() {
    thread_local bool inside = false;
    return inside;
  }
  static void abortMarked(LocalDiscoverySearch& search) {
    insideAbort() = true;
    search.abort();
    insideAbort() = false;
  }
};

}  // namespace test
}  // namespace trelk
