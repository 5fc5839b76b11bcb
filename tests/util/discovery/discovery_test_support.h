#pragma once
// What the LAN discovery tests share: a scope for a namespace child (configuration located, the
// shared io service drained and the keys back at their defaults at the end), recorders of the
// search's completion and of a one-device search's callback, and the topology with a responder
// in a second namespace.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// Records every run of the completions it hands out.
class SearchRecorder {
 public:
  struct Run {
    DiscoveryUtility::peers_t peers;
    SteadyClock::time_point when;
    bool onIo = false;
  };
  DiscoveryUtility::callback_t callback() {
    return [this](DiscoveryUtility::peers_t& peers) {
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.push_back(Run{peers, SteadyClock::now(), onSharedIo()});
      cond_.notify_all();
    };
  }
  bool waitFor(size_t n = 1, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return runs_.size() >= n; });
  }
  std::vector<Run> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  // The peers of the first run; empty when none ran.
  DiscoveryUtility::peers_t peers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_.empty() ? DiscoveryUtility::peers_t() : runs_.front().peers;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Run> runs_;
};

// Records every call of the one-device callbacks it hands out, with where it ran.
class DiscoverOneRecorder {
 public:
  struct Call {
    boost::system::error_code ec;
    LocalDiscoveredPeer peer;
    SteadyClock::time_point when;
    bool onIo = false;
    bool insideAbort = false;
  };
  LocalDiscoverySearch::callback_t callback() {
    return [this](const boost::system::error_code& ec, LocalDiscoveredPeer peer) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(Call{ec, std::move(peer), SteadyClock::now(), onSharedIo(), insideAbort()});
      cond_.notify_all();
    };
  }
  bool waitFor(size_t n = 1, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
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

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Call> calls_;
};

}  // namespace test
}  // namespace trelk
