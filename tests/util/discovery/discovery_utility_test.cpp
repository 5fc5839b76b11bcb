#include "util/discovery/discovery_utility.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/manual_clock.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"
#include "util/discovery/discovery_responder.h"
#include "util/discovery/discovery_test_support.h"
#include "util/discovery/discovery_wire.h"
#include "util/stun/nat_test_support.h"
#include "util/stun/stun_test_peer.h"

namespace trelk {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using std::chrono::milliseconds;
using stun::test::NamedNamespace;
using stun::test::TestUdp;
using test::DiscoveryResponder;
using test::DiscoveryScope;
using test::NetworkNamespaceOptions;
using test::ResponderDevice;
using test::runInNetworkNamespace;
using test::SearchRecorder;
using test::SteadyClock;
using Bytes = std::vector<uint8_t>;

// The tests hand this service to their searches and post to it but do not run it here, so posted
// work executes on a thread other than the test's.
boost::asio::io_service& io() { return TrelkIoServiceSingleton::instance(); }

// A short search, so that a test waits for its own outcome, not for the default time limit.
DiscoverySettings quick(int timeoutMs = 500) {
  DiscoverySettings s;
  // Interval and number of broadcasts keep their defaults. With 100 ms between five requests the
  // last leaves at 400 ms, so a limit of 500 ms still lets the whole series out, while quick(400)
  // has room for those at 0, 100, 200 and 300 ms.
  s.timeout = milliseconds(timeoutMs);
  return s;
}

struct Datagram {
  Bytes bytes;
  udp::endpoint sender;
  // Taken after receive() has returned, so it includes the capture's own wake-up delay.
  SteadyClock::time_point when;
};

// Everything that reaches `capture` until `done` has run and no datagram came for 100 ms more;
// at most 10 s.
std::vector<Datagram> captureUntil(TestUdp& capture, SearchRecorder& done) {
  std::vector<Datagram> out;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (SteadyClock::now() < deadline) {
    Datagram d;
    // The recorder is looked at only when nothing arrived for 20 ms, so datagrams already queued
    // in the socket are taken before the end of the search is considered.
    if (capture.receive(d.bytes, d.sender, 20)) {
      d.when = SteadyClock::now();
      out.push_back(d);
    } else if (!done.runs().empty()) {
      // The completion may overtake a request that has not been read yet, hence one more wait. A
      // datagram that arrives within it is kept and the loop starts over.
      if (!capture.receive(d.bytes, d.sender, 100)) break;
      d.when = SteadyClock::now();
      out.push_back(d);
    }
  }
  return out;
}

std::string printed(const MicroInfo& info) {
  std::ostringstream out;
  info.print(out);
  return out.str();
}

// A search of `id` against a responder on 127.0.0.1 that plays `devices`; the completion's
// peers. Run inside a namespace.
DiscoveryUtility::peers_t searchAgainst(const std::vector<ResponderDevice>& devices, const std::string& id,
                                        std::shared_ptr<DiscoveryUtility>* kept = nullptr,
                                        DiscoverySettings settings = quick()) {
  test::TempDir dir;
  DiscoveryResponder responder(dir, "responder");
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which a function with a result
  // cannot do.
  EXPECT_TRUE(responder.start(devices, 0, "127.0.0.1"));
  auto search = DiscoveryUtility::create(io(), responder.port(), id, settings);
  SearchRecorder done;
  search->start(done.callback());
  // The completion points to the local `done` and the answers come from the local responder, so
  // the search has to end before this function returns.
  EXPECT_TRUE(done.waitFor(1));
  // The search object stays usable after its end: callers read count() from it when the responder
  // is already gone.
  if (kept != nullptr) *kept = search;
  return done.peers();
}

TEST(DiscoveryUtility, OnlyLoopbackSendsFiveRequestsAtTheirTimes) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    TestUdp capture("127.0.0.1");
    auto search = DiscoveryUtility::create(io(), capture.endpoint().port(), "dev1", quick(700));
    SearchRecorder done;
    const auto start = SteadyClock::now();
    search->start(done.callback());
    EXPECT_EQ(search->numberOfSockets(), 1u);  // 127.0.0.1 alone
    const std::vector<Datagram> got = captureUntil(capture, done);
    // captureUntil has seen the completion, so the runs are read without another wait.
    ASSERT_EQ(done.runs().size(), 1u);
    EXPECT_TRUE(done.runs()[0].peers.empty());
    EXPECT_GE(done.runs()[0].when - start, milliseconds(700));
    // Twelve header bytes, of which the fourth is 1, then the id and its closing zero: 12 + 4 + 1
    // = 17 bytes.
    const Bytes expected = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'd', 'e', 'v', '1', 0};
    ASSERT_EQ(got.size(), 5u);
    // A request never leaves before its moment (the schedule starts after `start`); it may be
    // late by the wake-ups of a loaded machine, the sender's or the capture's. So: none early,
    // the typical one within 30 ms, none later than 150 ms.
    std::vector<int64_t> lateness;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].bytes, expected);
      EXPECT_EQ(got[i].sender.address(), make_address("127.0.0.1"));
      // Request i is due at 100 * i ms. The cast cuts to whole milliseconds, so an arrival at
      // 199.9 ms for i = 2 becomes 199 and counts as -1, which the lower bound allows.
      const auto late = std::chrono::duration_cast<milliseconds>(got[i].when - start).count() - 100 * int64_t(i);
      EXPECT_GE(late, -1);
      EXPECT_LE(late, 150);
      lateness.push_back(late);
    }
    std::sort(lateness.begin(), lateness.end());
    // Index 2 is the middle of the five values that the assertion on the size guarantees. Up to
    // two late wake-ups leave the median untouched.
    EXPECT_LE(lateness[2], 30) << "median lateness";
    EXPECT_EQ(search->numberOfSockets(), 0u);  // closed at the end
  });
}

TEST(DiscoveryUtility, LongIdGoesOutAsItsFirst255Bytes) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    TestUdp capture("127.0.0.1");
    DiscoverySettings s = quick(200);
    // Limits the search to a single datagram. With the default number a second request would
    // follow at 100 ms, inside the 200 ms limit.
    s.maxRetries = 1;
    auto search = DiscoveryUtility::create(io(), capture.endpoint().port(), std::string(300, 'q'), s);
    SearchRecorder done;
    search->start(done.callback());
    const std::vector<Datagram> got = captureUntil(capture, done);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].bytes.size(), 12u + 255u + 1u);
    EXPECT_EQ(Bytes(got[0].bytes.begin() + 12, got[0].bytes.end() - 1), Bytes(255, 'q'));
    EXPECT_EQ(got[0].bytes.back(), 0);
  });
}

// The schedule on the manual clock: one broadcast at the start, one at every interval until the
// maximum, the end at the time limit and not a moment before.
TEST(DiscoveryUtility, ResendsAndTheTimeLimitFollowTheClock) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    auto clock = std::make_shared<test::ManualClock>();
    TestUdp capture("127.0.0.1");
    // With the default settings the steps below add up to the time limit: 4 * 100 + 1599 + 1 =
    // 2000 ms.
    auto search = DiscoveryUtility::create(io(), capture.endpoint().port(), "dev1", DiscoverySettings(), clock);
    SearchRecorder done;
    search->start(done.callback());
    Bytes bytes;
    udp::endpoint from;
    // The schedule stands still between the steps, but sending and receiving take real time, so
    // the receive needs a real time limit.
    ASSERT_TRUE(capture.receive(bytes, from, 5000));
    for (int i = 1; i < 5; ++i) {
      SCOPED_TRACE(i);
      clock->advance(99);
      // One millisecond short of the interval nothing may come, however much real time passes.
      EXPECT_FALSE(capture.receive(bytes, from, 20));
      clock->advance(1);
      ASSERT_TRUE(capture.receive(bytes, from, 5000));
    }
    clock->advance(1599);  // 1999 ms after the start
    // The fifth request, at 400 ms, was the last. The search stays quiet from there to 1999 ms but
    // keeps its socket open, as the checks below show.
    EXPECT_FALSE(capture.receive(bytes, from, 100));
    EXPECT_TRUE(done.runs().empty());
    EXPECT_EQ(search->numberOfSockets(), 1u);
    clock->advance(1);
    ASSERT_EQ(done.runs().size(), 1u);  // run on this thread, by the clock
    EXPECT_TRUE(done.peers().empty());
    EXPECT_EQ(search->numberOfSockets(), 0u);
    // Neither the resend timer nor the one for the limit may be left on the clock once the search
    // has ended.
    EXPECT_EQ(clock->waiting(), 0u);
  });
}

TEST(DiscoveryUtility, MaxRetriesCountsEveryBroadcast) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    // The first broadcast goes out whatever the maximum says, so 0 and -3 still give 1, and 3
    // means three in total, not three more. With 30 the time limit decides: sends at 0, 100 and so
    // on to 1900 ms are 20, and at 2000 ms the search ends.
    const struct {
      int maxRetries;
      size_t sent;
    } cases[] = {{0, 1}, {1, 1}, {-3, 1}, {3, 3}, {30, 20}};  // 20 intervals fit the time limit
    for (const auto& c : cases) {
      SCOPED_TRACE(c.maxRetries);
      auto clock = std::make_shared<test::ManualClock>();
      TestUdp capture("127.0.0.1");
      DiscoverySettings s;
      s.maxRetries = c.maxRetries;
      auto search = DiscoveryUtility::create(io(), capture.endpoint().port(), "dev1", s, clock);
      SearchRecorder done;
      search->start(done.callback());
      // Jumps from one pending moment to the next until the completion runs. Should no moment be
      // left before that, the loop stops and the assertion after it fails.
      while (done.runs().empty() && clock->advanceToNext()) {
      }
      ASSERT_EQ(done.runs().size(), 1u);
      // The requests have been queuing in the capture's socket during the loop. The completion has
      // run by now, so this returns as soon as the queue is empty and stays quiet.
      EXPECT_EQ(captureUntil(capture, done).size(), c.sent);
    }
  });
}

TEST(DiscoveryUtility, AddressZeroGivesTheRespondersSource) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    test::TempDir dir;
    DiscoveryResponder responder(dir, "responder");
    ASSERT_TRUE(responder.start({{"dev1"}}, 0, "127.0.0.1"));
    auto search = DiscoveryUtility::create(io(), responder.port(), "dev1", quick(3000));
    SearchRecorder done;
    search->start(done.callback());
    ASSERT_TRUE(done.waitFor(1));
    const DiscoveryUtility::peers_t peers = done.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.begin()->id, "dev1");
    EXPECT_EQ(peers.begin()->endpoint, udp::endpoint(make_address("127.0.0.1"), responder.port()));
    EXPECT_EQ(peers.begin()->localAddress, make_address("127.0.0.1"));
    EXPECT_EQ(peers.begin()->type, 1);
    EXPECT_EQ(search->count(), 1u);
    EXPECT_LT(done.runs()[0].when - responder.firstAnswer("dev1"), milliseconds(1000));  // ended by the answer
  });
}

TEST(DiscoveryUtility, AnswerFieldsReachThePeer) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    ResponderDevice device{"dev1", "198.18.7.7", 4242, 7};
    // Key 1 appears twice. Its later value replaces the earlier one, so a single VERSION entry
    // with 2.5 is printed.
    device.info = {{1, "1.0"}, {2, "http://device/"}, {1, "2.5"}, {6, "psk"}};
    const DiscoveryUtility::peers_t peers = searchAgainst({device}, "dev1");
    ASSERT_EQ(peers.size(), 1u);
    const LocalDiscoveredPeer& peer = *peers.begin();
    EXPECT_EQ(peer.endpoint, udp::endpoint(make_address("198.18.7.7"), 4242));
    EXPECT_EQ(peer.type, 7);
    EXPECT_EQ(printed(peer.info), ",microVERSION:2.5,microURL:http://device/,microLOCAL_CONNECTION_PSK:psk");
    std::string version;
    EXPECT_TRUE(peer.info.getInfo(MicroInfo::VERSION, version));
    EXPECT_EQ(version, "2.5");
  });
}

TEST(DiscoveryUtility, FirstAnswerForAnIdIsKept) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    ResponderDevice first{"dev1", "198.18.7.1", 1001};
    first.once = true;
    ResponderDevice second{"dev1", "198.18.7.2", 1002};
    second.once = true;
    // The delay puts this answer behind the first. Both devices answer a single time, which makes
    // the count of 2 exact in spite of five broadcasts.
    second.delayMs = 50;
    std::shared_ptr<DiscoveryUtility> search;
    // A search for all devices goes on after an answer. A search for dev1 would end with the first
    // one and never meet the second.
    const DiscoveryUtility::peers_t peers = searchAgainst({first, second}, discovery::kAllDevices, &search);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.begin()->endpoint, udp::endpoint(make_address("198.18.7.1"), 1001));
    EXPECT_EQ(search->count(), 2u);  // both accepted, one kept
  });
}

TEST(DiscoveryUtility, MalformedAnswersAreIgnoredWhileTheSearchGoesOn) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    std::vector<ResponderDevice> devices;
    // The malformed answers use the searched id and an address of their own, so one accepted by
    // mistake would end the search and show up as 198.18.9.9.
    for (const char* malformed : {"short", "header", "nonzero", "noidzero"}) {
      ResponderDevice bad{"dev1", "198.18.9.9", 9};
      bad.malformed = malformed;
      devices.push_back(bad);
    }
    ResponderDevice good{"dev1", "198.18.7.3", 1003};
    good.delayMs = 50;
    devices.push_back(good);
    std::shared_ptr<DiscoveryUtility> search;
    const DiscoveryUtility::peers_t peers = searchAgainst(devices, "dev1", &search, quick(3000));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.begin()->endpoint, udp::endpoint(make_address("198.18.7.3"), 1003));
    // Rejected answers are not counted. The good one is, and it ends the search.
    EXPECT_EQ(search->count(), 1u);
  });
}

TEST(DiscoveryUtility, CutLastInfoEntryOnlyDropsThatEntry) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    ResponderDevice device{"dev1"};
    device.info = {{1, "3.1"}};
    device.malformed = "cutinfo";
    const DiscoveryUtility::peers_t peers = searchAgainst({device}, "dev1", nullptr, quick(3000));
    ASSERT_EQ(peers.size(), 1u);
    // The unfinished entry costs neither the answer nor the complete VERSION entry.
    EXPECT_EQ(printed(peers.begin()->info), ",microVERSION:3.1");
  });
}

TEST(DiscoveryUtility, OneIdSearchWaitsForItsOwnDevice) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    ResponderDevice stranger{"dev2", "198.18.7.4", 1004};
    stranger.any = true;  // answers whatever is asked, first
    ResponderDevice wanted{"dev1", "198.18.7.5", 1005};
    // Lets the stranger be heard first. A search that ended on whatever answer came in would
    // return before dev1 speaks, and the id below would be wrong or missing.
    wanted.delayMs = 50;
    std::shared_ptr<DiscoveryUtility> search;
    const DiscoveryUtility::peers_t peers = searchAgainst({stranger, wanted}, "dev1", &search, quick(3000));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.begin()->id, "dev1");
    EXPECT_EQ(peers.begin()->endpoint, udp::endpoint(make_address("198.18.7.5"), 1005));
  });
}

TEST(DiscoveryUtility, SearchForAllCollectsEveryDevice) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    ResponderDevice a{"alpha"}, b{"beta", "198.18.7.6", 1006, 2}, c{"gamma"};
    // Alpha and beta are found well before gamma answers, so the search has to go on past them.
    c.delayMs = 100;
    test::TempDir dir;
    DiscoveryResponder responder(dir, "responder");
    ASSERT_TRUE(responder.start({a, b, c}, 0, "127.0.0.1"));
    auto search = DiscoveryUtility::create(io(), responder.port(), discovery::kAllDevices, quick(400));
    SearchRecorder done;
    const auto start = SteadyClock::now();
    search->start(done.callback());
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_GE(done.runs()[0].when - start, milliseconds(400));  // an answer does not end it
    std::vector<std::string> ids;
    for (const LocalDiscoveredPeer& p : done.peers()) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // Broadcasts at 0, 100, 200 and 300 ms fit into the 400 ms, so alpha and beta alone can bring
    // eight accepted answers.
    EXPECT_GT(search->count(), 3u);  // every broadcast answered, one entry per id kept
  });
}

TEST(DiscoveryUtility, SwitchedOffEndsAtOnceAndSendsNothing) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    TestUdp capture("127.0.0.1");
    DiscoverySettings s;
    s.disabled = true;
    auto search = DiscoveryUtility::create(io(), capture.endpoint().port(), "dev1", s);
    SearchRecorder done;
    const auto start = SteadyClock::now();
    search->start(done.callback());
    // Even this immediate end is posted to the io service and not run inside start(), so it has to
    // be waited for.
    ASSERT_TRUE(done.waitFor(1, 1000));
    EXPECT_LT(done.runs()[0].when - start, milliseconds(100));
    EXPECT_TRUE(done.runs()[0].onIo);
    EXPECT_TRUE(done.peers().empty());
    EXPECT_EQ(search->numberOfSockets(), 0u);
    Bytes bytes;
    udp::endpoint from;
    EXPECT_FALSE(capture.receive(bytes, from, 200));
  });
}

TEST(DiscoveryUtility, FindOnPortZeroOpensNothing) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    auto search = DiscoveryUtility::create(io(), 0, "dev1", quick());
    DiscoveryUtility::peers_t out;
    // With an entry already in `out`, a result taken from whether the set is empty would be true.
    // The false below has to come from the call itself.
    LocalDiscoveredPeer leftOver;
    leftOver.id = "left over";
    out.insert(leftOver);
    const auto start = SteadyClock::now();
    EXPECT_FALSE(search->find(out));
    EXPECT_LT(SteadyClock::now() - start, milliseconds(100));
    EXPECT_EQ(search->numberOfSockets(), 0u);
    // Not started: a search of its own can still run on it.
    SearchRecorder done;
    search->start(done.callback());
    EXPECT_TRUE(done.waitFor(1));
  });
}

TEST(DiscoveryUtility, FindReturnsWhatWasFound) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    test::TempDir dir;
    DiscoveryResponder responder(dir, "responder");
    ASSERT_TRUE(responder.start({{"dev1"}}, 0, "127.0.0.1"));
    auto search = DiscoveryUtility::create(io(), responder.port(), "dev1", quick(3000));
    DiscoveryUtility::peers_t out;
    EXPECT_TRUE(search->find(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->id, "dev1");
    // One search per object: a second find is refused instead of waiting for ever.
    EXPECT_FALSE(search->find(out));
  });
}

TEST(DiscoveryUtility, FindOnItsOwnIoThreadIsRefused) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    TestUdp capture("127.0.0.1");
    auto search = DiscoveryUtility::create(io(), capture.endpoint().port(), "dev1", quick());
    std::promise<bool> result;
    // find() blocks until the search ends, and that end is delivered through the io service. On a
    // thread of that service it could hold up the very work it waits for, so it has to return
    // false at once. The promise carries the result to the test thread.
    boost::asio::post(io(), [&] {
      DiscoveryUtility::peers_t out;
      result.set_value(search->find(out));
    });
    std::future<bool> f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(f.get());
    EXPECT_EQ(search->numberOfSockets(), 0u);
  });
}

TEST(DiscoveryUtility, CancelEndsAtOnceWithWhatWasFound) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    test::TempDir dir;
    DiscoveryResponder responder(dir, "responder");
    ASSERT_TRUE(responder.start({{"dev1"}, {"dev2"}}, 0, "127.0.0.1"));
    // Answers do not end a search for all devices and the limit is ten seconds away, so the end
    // seen below comes from cancel().
    auto search = DiscoveryUtility::create(io(), responder.port(), discovery::kAllDevices, quick(10000));
    SearchRecorder done;
    search->start(done.callback());
    ASSERT_TRUE(test::waitUntil([&] { return search->count() >= 2; }));
    search->cancel();
    // cancel() runs the completion itself before it returns. That is why the run is there without
    // a wait and did not happen on an io thread.
    ASSERT_EQ(done.runs().size(), 1u);  // in the call
    EXPECT_FALSE(done.runs()[0].onIo);
    EXPECT_EQ(done.peers().size(), 2u);
    EXPECT_EQ(search->numberOfSockets(), 0u);
    // The search has ended already, and a second cancel must not run the completion again.
    search->cancel();
    EXPECT_EQ(done.runs().size(), 1u);
  });
}

// This namespace holds 198.18.0.2/24 on "dd0"; its peer "dd1" moves into a named namespace with
// 198.18.0.1/24, where the responder listens on every address. Nothing but the broadcast reaches
// it: there is no route between the two but the shared link.
TEST(DiscoveryUtility, BroadcastReachesTheResponderInAnotherNamespace) {
  runInNetworkNamespace(test::twoSidedOptions("dd0", "dd1"), [] {
    DiscoveryScope scope;
    // Locals are destroyed in reverse order: the search handle, then the responder, its directory
    // and this namespace, and `scope` last. The responder must not outlive the namespace it
    // listens in.
    NamedNamespace far("disc");
    ASSERT_TRUE(test::moveFarEnd(far, "dd1"));
    test::TempDir dir;
    DiscoveryResponder responder(dir, "far");
    ASSERT_TRUE(responder.start({{"far-device", "0.0.0.0", 0, 2}}, 0, "0.0.0.0", &far));
    auto search = DiscoveryUtility::create(io(), responder.port(), discovery::kAllDevices, quick(1500));
    SearchRecorder done;
    search->start(done.callback());
    EXPECT_EQ(search->numberOfSockets(), 2u);  // lo and dd0
    ASSERT_TRUE(done.waitFor(1));
    const DiscoveryUtility::peers_t peers = done.peers();
    ASSERT_EQ(peers.size(), 1u);
    const LocalDiscoveredPeer& peer = *peers.begin();
    EXPECT_EQ(peer.id, "far-device");
    EXPECT_EQ(peer.type, 2);
    EXPECT_EQ(peer.endpoint, udp::endpoint(make_address("198.18.0.1"), responder.port()));
    // The local address is that of the veth end the answer came in on, not the one of lo.
    EXPECT_EQ(peer.localAddress, make_address("198.18.0.2"));
    // The requests came as broadcasts from the veth address.
    const auto requests = responder.records("request");
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
      ASSERT_EQ(r.size(), 4u);
      EXPECT_EQ(r[1], "2a");  // "*"
      // rfind from position 0 can match only at the start, so this compares the sender's address
      // and leaves its port open.
      EXPECT_EQ(r[2].rfind("198.18.0.2:", 0), 0u) << r[2];
    }
    // Requests also go out on lo, but those stay in this namespace. Five broadcasts therefore
    // leave five records here, not ten.
    EXPECT_EQ(requests.size(), 5u);
  });
}

}  // namespace
}  // namespace trelk
