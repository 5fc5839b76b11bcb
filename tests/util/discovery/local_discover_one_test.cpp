/*
 * Tests LocalDiscoverOne, which starts its search in the constructor and reports through one
 * callback, either a peer or the error kDeviceNotFound. A DiscoverOneRecorder keeps the calls
 * together with the thread they ran on and whether that thread was inside abort(). The silent
 * cases send to a TestUdp that never answers, the others to a DiscoveryResponder. Common to the
 * tests is the rule that the callback comes once, on an io thread, whether the search ends by an
 * answer, by its limit or by abort(). To prove that nothing follows, they drain the io service
 * before they count.
 */
#include "util/discovery/local_discover_one.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/manual_clock.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"
#include "util/discovery/discovery_responder.h"
#include "util/discovery/discovery_test_support.h"
#include "util/stun/stun_test_peer.h"
#include "util/trelk_error.h"

namespace trelk {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using std::chrono::milliseconds;
using stun::test::TestUdp;
using test::DiscoverOneRecorder;
using test::DiscoveryResponder;
using test::DiscoveryScope;
using test::NetworkNamespaceOptions;
using test::runInNetworkNamespace;
using test::SteadyClock;

boost::asio::io_service& io() { return TrelkIoServiceSingleton::instance(); }

DiscoverySettings withTimeout(int ms) {
  DiscoverySettings s;
  s.timeout = milliseconds(ms);
  return s;
}

// Besides the error, the peer has to be an untouched default: no id, and an endpoint of address
// zero and port 0.
void expectNotFound(const DiscoverOneRecorder::Call& call) {
  EXPECT_EQ(call.ec, trelkError(TrelkErrc::kDeviceNotFound));
  EXPECT_EQ(call.ec.message(), "Device not found");
  EXPECT_TRUE(call.peer.id.empty());
  EXPECT_EQ(call.peer.endpoint, udp::endpoint());
}

TEST(LocalDiscoverOne, ReportsSoonAfterTheFirstMatchingAnswer) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    test::TempDir dir;
    DiscoveryResponder responder(dir, "responder");
    test::ResponderDevice device{"dev1"};
    device.delayMs = 150;  // after the second broadcast
    device.once = true;
    device.info = {{1, "4.2"}};
    ASSERT_TRUE(responder.start({device}, 0, "127.0.0.1"));
    DiscoverOneRecorder calls;
    LocalDiscoverOne search(io(), "dev1", responder.port(), calls.callback(), withTimeout(5000));
    ASSERT_TRUE(calls.waitFor(1));
    // firstAnswer() below reads what the responder has recorded, so its record of the answer has
    // to be there first.
    ASSERT_TRUE(responder.waitFor("answer"));
    const DiscoverOneRecorder::Call call = calls.calls()[0];
    EXPECT_FALSE(call.ec);
    EXPECT_EQ(call.peer.id, "dev1");
    EXPECT_EQ(call.peer.endpoint, udp::endpoint(make_address("127.0.0.1"), responder.port()));
    std::string version;
    EXPECT_TRUE(call.peer.info.getInfo(MicroInfo::VERSION, version));
    EXPECT_EQ(version, "4.2");
    const auto after = call.when - responder.firstAnswer("dev1");
    EXPECT_GE(after, milliseconds(-2));  // one clock; the stamp is whole milliseconds
    // The limit is 5000 ms, so a report this soon after the answer was brought about by it.
    EXPECT_LT(after, milliseconds(50));
    EXPECT_TRUE(call.onIo);
  });
}

TEST(LocalDiscoverOne, NoAnswerGivesDeviceNotFoundAfterTheTimeLimit) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    TestUdp silent("127.0.0.1");
    DiscoverOneRecorder calls;
    const auto start = SteadyClock::now();
    LocalDiscoverOne search(io(), "dev1", silent.endpoint().port(), calls.callback(), withTimeout(300));
    ASSERT_TRUE(calls.waitFor(1));
    expectNotFound(calls.calls()[0]);
    const auto took = calls.calls()[0].when - start;
    EXPECT_GE(took, milliseconds(300));
    // Leaves 500 ms beyond the limit for a loaded machine.
    EXPECT_LT(took, milliseconds(800));
  });
}

TEST(LocalDiscoverOne, NotFoundComesExactlyAtTheTimeLimitOnTheClock) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    auto clock = std::make_shared<test::ManualClock>();
    TestUdp silent("127.0.0.1");
    DiscoverOneRecorder calls;
    LocalDiscoverOne search(io(), "dev1", silent.endpoint().port(), calls.callback(), DiscoverySettings(), clock);
    clock->advance(1999);
    // A callback posted too early would run during this drain, so the count of 0 after it means
    // that none was posted at 1999 ms.
    EXPECT_TRUE(stun::test::drainSharedIo());
    EXPECT_EQ(calls.count(), 0u);
    clock->advance(1);
    ASSERT_TRUE(calls.waitFor(1));
    expectNotFound(calls.calls()[0]);
    EXPECT_TRUE(calls.calls()[0].onIo);  // posted, not run by the clock
  });
}

TEST(LocalDiscoverOne, ReadsTheConfiguredSettings) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    // The constructor without settings reads the configuration, so the keys have to be set before
    // the search is made.
    DiscoveryScope::set(configkey::localDiscoveryTimeout, "250");
    DiscoveryScope::set(configkey::localDiscoveryMaxRetries, "2");
    TestUdp capture("127.0.0.1");
    DiscoverOneRecorder calls;
    const auto start = SteadyClock::now();
    LocalDiscoverOne search("dev1", capture.endpoint().port(), calls.callback());
    ASSERT_TRUE(calls.waitFor(1));
    expectNotFound(calls.calls()[0]);
    EXPECT_GE(calls.calls()[0].when - start, milliseconds(250));
    // Nothing was read during the search, so its requests are still queued in the socket. Without
    // the maximum of 2 there would be three within 250 ms, at 0, 100 and 200 ms. Reading until
    // nothing is left also means that a datagram seen later would belong to the switched-off
    // search.
    int datagrams = 0;
    std::vector<uint8_t> bytes;
    udp::endpoint from;
    while (capture.receive(bytes, from, 50)) ++datagrams;
    EXPECT_EQ(datagrams, 2);

    DiscoveryScope::set(configkey::disableLocalDiscovery, "1");
    DiscoverOneRecorder off;
    LocalDiscoverOne disabled("dev1", capture.endpoint().port(), off.callback());
    ASSERT_TRUE(off.waitFor(1, 1000));
    expectNotFound(off.calls()[0]);
    EXPECT_FALSE(capture.receive(bytes, from, 100));
  });
}

TEST(LocalDiscoverOne, AbortRightAfterConstructionGivesNotFoundOnce) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    TestUdp silent("127.0.0.1");
    DiscoverOneRecorder calls;
    LocalDiscoverOne search(io(), "dev1", silent.endpoint().port(), calls.callback(), withTimeout(5000));
    // The callback has to be posted. If abort() called it directly, the call would carry the mark
    // of this thread, and the check of insideAbort below would fail.
    DiscoverOneRecorder::abortMarked(search);
    ASSERT_TRUE(calls.waitFor(1, 1000));
    search.abort();  // nothing more
    // Lets a second callback that may have been posted run before the calls are counted.
    EXPECT_TRUE(stun::test::drainSharedIo());
    ASSERT_EQ(calls.count(), 1u);
    const DiscoverOneRecorder::Call call = calls.calls()[0];
    expectNotFound(call);
    EXPECT_TRUE(call.onIo);
    EXPECT_FALSE(call.insideAbort);
  });
}

TEST(LocalDiscoverOne, ReleasedSearchStillCallsBack) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    test::TempDir dir;
    DiscoveryResponder responder(dir, "responder");
    test::ResponderDevice device{"dev1"};
    device.delayMs = 50;
    ASSERT_TRUE(responder.start({device}, 0, "127.0.0.1"));
    DiscoverOneRecorder calls;
    auto search = std::make_unique<LocalDiscoverOne>(io(), "dev1", responder.port(), calls.callback(), withTimeout(5000));
    // Destroys the object while its device still waits 50 ms to answer. The search must not depend
    // on it: the callback is expected with the peer, not with an error.
    search.reset();
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_FALSE(calls.calls()[0].ec);
    EXPECT_EQ(calls.calls()[0].peer.id, "dev1");
  });
}

TEST(LocalDiscoverOne, CallbackMayAbortItsOwnSearch) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    TestUdp silent("127.0.0.1");
    std::shared_ptr<LocalDiscoverOne> search;
    // The callback uses `search`, but it may run on an io thread before the assignment is done.
    // Holding the mutex during construction makes it wait until the pointer is set.
    std::mutex mutex;
    std::atomic<int> calls{0};
    {
      std::lock_guard<std::mutex> lock(mutex);
      search = std::make_shared<LocalDiscoverOne>(
          io(), "dev1", silent.endpoint().port(),
          [&](const boost::system::error_code&, LocalDiscoveredPeer) {
            std::lock_guard<std::mutex> inner(mutex);
            // abort() is called with the mutex held. A callback run from inside it would try to
            // lock the same non-recursive mutex on the same thread.
            search->abort();
            ++calls;
          },
          withTimeout(100));
    }
    // Waits outside the locked block, since the callback could not get past its lock otherwise.
    // The counter rises after abort(), so a value of 1 means that abort() has returned.
    ASSERT_TRUE(test::waitUntil([&] { return calls.load() == 1; }, 5000));
    EXPECT_TRUE(stun::test::drainSharedIo());
    EXPECT_EQ(calls.load(), 1);
  });
}

// Searches for a device that answers and for one that does not, started from one thread while
// two others abort them at moments of their own; each calls back exactly once.
TEST(LocalDiscoverOne, ManySearchesAbortedAtStaggeredMomentsCallBackOnce) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    test::TempDir dir;
    DiscoveryResponder responder(dir, "responder");
    ASSERT_TRUE(responder.start({{"dev1"}}, 0, "127.0.0.1"));
    constexpr int kSearches = 200;
    // Sized once and never grown: each callback keeps a pointer to its recorder, which a
    // reallocation would leave dangling.
    std::vector<DiscoverOneRecorder> calls(kSearches);
    std::vector<std::shared_ptr<LocalDiscoverOne>> searches(kSearches);
    std::mutex mutex;
    std::atomic<int> made{0};
    std::thread maker([&] {
      for (int i = 0; i < kSearches; ++i) {
        // Odd numbers search for the device that answers, even ones for a device that does not
        // exist.
        auto s = std::make_shared<LocalDiscoverOne>(io(), i % 2 ? "dev1" : "nobody", responder.port(),
                                                    calls[i].callback(), withTimeout(2000));
        {
          std::lock_guard<std::mutex> lock(mutex);
          searches[i] = s;
        }
        // Raised after the slot is filled, so whoever sees made > i finds a search in searches[i].
        ++made;
        // The handler holds its own shared_ptr, so the search exists when it runs. Number 0 is
        // aborted here and by the even thread too, which must still give one callback.
        if (i % 7 == 0) boost::asio::post(io(), [s] { s->abort(); });  // from an io thread
      }
    });
    auto aborter = [&](int first, int step) {
      for (int i = first; i < kSearches; i += step) {
        // Each waits for its search to exist, then aborts it at once or a little later.
        ASSERT_TRUE(test::waitUntil([&] { return made.load() > i; }, 10000));
        std::shared_ptr<LocalDiscoverOne> s;
        {
          std::lock_guard<std::mutex> lock(mutex);
          s = searches[i];
        }
        if (i % 3 == 0) std::this_thread::yield();
        // Called on a copy of the pointer and without the mutex, so that the maker is not held up.
        s->abort();
      }
    };
    // The second thread takes 1, 5, 9 and so on. Of 3, 7, 11 and so on, those divisible by 7 are
    // aborted from the io service and the others are left to end by themselves.
    std::thread evens(aborter, 0, 2), odds(aborter, 1, 4);
    maker.join();
    evens.join();
    odds.join();
    for (int i = 0; i < kSearches; ++i) {
      SCOPED_TRACE(i);
      // Waits for a first call from each search before the common drain. The loop after it can
      // then tell a second call from a late first one.
      ASSERT_TRUE(calls[i].waitFor(1, 10000));
    }
    EXPECT_TRUE(stun::test::drainSharedIo());
    for (int i = 0; i < kSearches; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(calls[i].count(), 1u);
      const DiscoverOneRecorder::Call call = calls[i].calls()[0];
      EXPECT_TRUE(call.onIo);
      // Whether abort or answer wins is a matter of timing, so both outcomes are allowed. What has
      // to hold is that the call is complete: an error with an empty peer, or dev1.
      if (call.ec) {
        expectNotFound(call);
      } else {
        EXPECT_EQ(call.peer.id, "dev1");
      }
    }
  });
}

}  // namespace
}  // namespace trelk
