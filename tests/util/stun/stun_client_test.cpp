#include "util/stun/stun_client.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "support/thread_registry.h"  // waitUntil
#include "util/stun/nat_test_support.h"
#include "util/stun/scripted_stun_server.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

using trelk::test::runInNetworkNamespace;
using trelk::test::waitUntil;

const char kNoName[] = "nothing.invalid";

// cancel() delivers the callback once, later, on the io service; neither a second cancel nor
// the tests ending afterwards deliver anything more.
TEST(StunClient, CancelDeliversTheCallbackOnceOnTheIoService) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    TestUdp silent;
    CallCounter done;
    auto client = StunClient::createSymnatTest(TrelkIoServiceSingleton::instance(), kNoName, done.callback());
    client->addServer(silent.endpoint());
    StunMessage m;
    udp::endpoint from;
    ASSERT_TRUE(silent.receiveMessage(m, from));
    client->addServer(silent.endpoint());  // asked once only
    client->cancel();
    client->cancel();
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(done.allOnPool());
    EXPECT_NE(std::this_thread::get_id(), done.threads().at(0));
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(1, done.count());
    const StunResult r = client->getStunResult();
    EXPECT_EQ(StunMappingType::BLOCKED, r.mappingType);
    EXPECT_EQ(StunFilteringType::PORT_DEPENDENT, r.filteringType);  // never PENDING
    EXPECT_FALSE(r.missingRouterFirewall);
    EXPECT_FALSE(r.globalIpChanges);  // M and A both unset: equal addresses
    EXPECT_EQ(std::set<udp::endpoint>{silent.endpoint()}, r.servers);
    // One request (and its retransmissions until the cancel) for the server handed in twice.
    StunMessage more;
    while (silent.receiveMessage(more, from, 300)) EXPECT_EQ(m.transactionId, more.transactionId);
  });
}

// Many analyses cancelled at staggered moments from several threads: each calls back once and
// nothing deadlocks.
TEST(StunClient, TwoHundredStaggeredCancelsEachCallBackOnce) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ScriptedStunServer server(loopbackQuad());
    server.start();
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::unique_ptr<CallCounter>> counters(kThreads * kEach);
    for (auto& c : counters) c = std::make_unique<CallCounter>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          CallCounter& counter = *counters[t * kEach + i];
          auto client = StunClient::createSymnatTest(TrelkIoServiceSingleton::instance(), kNoName, counter.callback());
          client->addServer(server.endpoint(0));
          // Staggered: from before the first answer to after the analysis has ended.
          std::this_thread::sleep_for(std::chrono::microseconds((i * 397 + t * 131) % 12000));
          client->cancel();
        }
      });
    }
    for (auto& th : threads) th.join();
    for (auto& c : counters) ASSERT_TRUE(c->waitFor(1, 10000));
    EXPECT_TRUE(drainSharedIo());
    for (auto& c : counters) EXPECT_EQ(1, c->count());
  });
}

// A complete analysis against a classic responder on loopback; the mapping socket handed out
// has the local port the result names.
TEST(StunClient, CompleteAnalysisAndTheMappingSocket) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ScriptedStunServer server(loopbackQuad());
    server.start();
    CallCounter done;
    auto client = StunClient::createSymnatTest(TrelkIoServiceSingleton::instance(), kNoName, done.callback());
    client->addServer(server.endpoint(0));
    ASSERT_TRUE(done.waitFor(1));
    const StunResult r = client->getStunResult();
    EXPECT_EQ(StunMappingType::INDEPENDENT, r.mappingType);
    EXPECT_EQ(StunFilteringType::INDEPENDENT, r.filteringType);
    EXPECT_TRUE(r.hairpin);
    EXPECT_TRUE(r.portPreserving);
    EXPECT_FALSE(r.globalIpChanges);
    EXPECT_EQ(server.endpoint(0), r.fastestServer);
    EXPECT_EQ(boost::optional<bool>(false), r.missingRouterFirewall);
    EXPECT_FALSE(client->isSymNat());
    const IPXdata ipx = client->getIPX();
    EXPECT_EQ(r.mappedEndpoint, ipx.Global());
    EXPECT_EQ(r.localEndpoint, ipx.Private());
    EXPECT_EQ(0, ipx.typeNAT());
    std::unique_ptr<trelk::udp::socket> socket = client->getMappingSocket()->takeSocket();
    ASSERT_TRUE(socket);
    boost::system::error_code ec;
    EXPECT_EQ(r.localEndpoint.port(), socket->local_endpoint(ec).port());
    EXPECT_FALSE(ec);
  });
}

// A responder that maps every destination to its own port: port-dependent mapping, type 7.
TEST(StunClient, PortDependentMappingIsSymmetricNat) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ScriptedStunServer server(loopbackQuad());
    server.start([](const ScriptedStunServer::Request& r, ScriptedStunServer& s) {
      const udp::endpoint mapped(make_address("203.0.113.1"), static_cast<uint16_t>(1000 + r.socket));
      s.send(s.classicSocket(r), bindingAnswer(r.message, mapped, boost::none, s.endpoint(3)), r.from);
    });
    CallCounter done;
    auto client = StunClient::createSymnatTest(TrelkIoServiceSingleton::instance(), kNoName, done.callback());
    client->addServer(server.endpoint(0));
    ASSERT_TRUE(waitUntil([&] { return client->getMappingType() == StunMappingType::PORT_DEPENDENT; }));
    EXPECT_TRUE(client->isSymNat());
    EXPECT_EQ(7, client->getIPX().typeNAT());
    EXPECT_EQ(boost::none, client->missingRouterFirewall());
    EXPECT_FALSE(client->getStunResult().globalIpChanges);
    client->cancel();
    ASSERT_TRUE(done.waitFor(1));
  });
}

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk
