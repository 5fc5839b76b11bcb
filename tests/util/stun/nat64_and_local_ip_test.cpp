#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <future>
#include <atomic>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/thread_registry.h"  // waitUntil, Gate
#include "util/stun/find_local_ip.h"
#include "util/stun/keep_alive_object.h"
#include "util/stun/nat64_test.h"
#include "util/stun/nat_test_support.h"
#include "util/trelk_error.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

using boost::asio::ip::make_address_v6;
using trelk::test::runInNetworkNamespace;
using trelk::test::waitUntil;

// Records (error, value) completions.
struct Completions {
  std::mutex mutex;
  std::vector<boost::system::error_code> codes;
  std::vector<boost::asio::ip::address> addresses;
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return codes.size();
  }
};

// A namespace with an IPv6 address (results of an IPv6-only lookup need one) and the hosts
// entries given for the well-known NAT64 name.
trelk::test::NetworkNamespaceOptions nat64Options(const std::vector<std::string>& addresses) {
  trelk::test::NetworkNamespaceOptions options = isolatedOptions();
  if (!addresses.empty()) options.hosts.push_back({"ipv4only.arpa", addresses});
  return options;
}

void addIpv6() { ASSERT_TRUE(trelk::test::ip({"-6", "addr", "add", "2001:db8::5/64", "dev", "tv0", "nodad"})); }

void start(Nat64Test& test, Completions& done) {
  test.startNat64Test([&done](const boost::system::error_code& ec) {
    std::lock_guard<std::mutex> lock(done.mutex);
    done.codes.push_back(ec);
  });
}

std::string printed(const Nat64TestResult& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

TEST(Nat64Test, TwoSynthesizedAddressesOfOnePrefixArePredictable) {
  runInNetworkNamespace(nat64Options({"64:ff9b::c000:aa", "64:ff9b::c000:ab"}), [] {
    AnalysisScope scope;
    addIpv6();
    auto test = Nat64Test::create();
    Completions done;
    start(*test, done);
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_FALSE(done.codes[0]);
    EXPECT_EQ("Nat64 Present the Nat64 prefix is predictable the prefix is 64:ff9b::", printed(test->result()));
    EXPECT_EQ(Nat64Type::PREDICTABLE, nat64Type(test->result()));
  });
}

TEST(Nat64Test, OneAddressIsPresentButNotPredictable) {
  runInNetworkNamespace(nat64Options({"64:ff9b::c000:aa"}), [] {
    AnalysisScope scope;
    addIpv6();
    auto test = Nat64Test::create();
    Completions done;
    start(*test, done);
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ("Nat64 Present the Nat64 prefix is not predictable", printed(test->result()));
    EXPECT_EQ(make_address_v6("::"), test->result().prefix);
  });
}

TEST(Nat64Test, NoAnswerIsNoNat64) {
  runInNetworkNamespace(nat64Options({}), [] {
    AnalysisScope scope;
    addIpv6();
    auto test = Nat64Test::create();
    Completions done;
    start(*test, done);
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_TRUE(done.codes[0]);  // the resolver's error
    EXPECT_EQ("No Nat64 available.", printed(test->result()));
    EXPECT_EQ(Nat64Type::NOT_PRESENT, nat64Type(test->result()));
  });
}

// cancel() posts success once; a resolution that completes later still stores its result.
TEST(Nat64Test, CancelPostsSuccessOnceAndALateResultIsStored) {
  runInNetworkNamespace(nat64Options({"64:ff9b::c000:aa", "64:ff9b::c000:ab"}), [] {
    AnalysisScope scope;
    addIpv6();
    auto test = Nat64Test::create();
    Completions done;
    start(*test, done);
    test->cancel();
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_FALSE(done.codes[0]);
    EXPECT_TRUE(waitUntil([&] { return test->result().predictable; }));
    test->cancel();
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(1u, done.count());
  });
}

void recordAddress(Completions& into, const boost::system::error_code& ec, boost::asio::ip::address a) {
  std::lock_guard<std::mutex> lock(into.mutex);
  into.codes.push_back(ec);
  into.addresses.push_back(a);
}

// With a route, the interface address is known right after the connect: success, nothing sent.
TEST(FindLocalIp, TheRoutesInterfaceAddressWithoutADatagram) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ASSERT_TRUE(trelk::test::ip({"route", "add", "default", "via", "198.18.0.1"}));
    trelk::test::ScopedCaptureLog log;
    Log::enableString("default.trace", __FILE__, __LINE__);
    auto find = FindLocalIp::create();
    Completions done;
    find->asyncGetLocalIp(at("198.51.100.7", 3478), [&done](const boost::system::error_code& ec,
                                                             boost::asio::ip::address a) { recordAddress(done, ec, a); });
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(trelkError(TrelkErrc::kSuccess), done.codes[0]);
    EXPECT_EQ(make_address("198.18.0.2"), done.addresses[0]);
    EXPECT_EQ(0, find->sendCount());
    EXPECT_TRUE(log->waitFor("Found local ip address 198.18.0.2"));
    find->cancel();  // after the end: nothing
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(1u, done.count());

    EXPECT_EQ(make_address("198.18.0.2"), FindLocalIp::getLocalIpBlocking(at("198.51.100.7", 3478)));
  });
}

TEST(FindLocalIp, WithoutARouteCanceledAndNoAddress) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    auto find = FindLocalIp::create();
    Completions done;
    find->asyncGetLocalIp(at("198.51.100.7", 3478), [&done](const boost::system::error_code& ec,
                                                             boost::asio::ip::address a) { recordAddress(done, ec, a); });
    ASSERT_TRUE(waitUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(trelkError(TrelkErrc::kCanceled), done.codes[0]);
    EXPECT_EQ(make_address("0.0.0.0"), done.addresses[0]);
    EXPECT_EQ(0, find->sendCount());
    EXPECT_EQ(make_address("0.0.0.0"), FindLocalIp::getLocalIpBlocking(at("198.51.100.7", 3478)));
  });
}

// On a worker of the shared pool the blocking form would wait for the pool itself.
TEST(FindLocalIp, BlockingOnAPoolWorkerReturnsAtOnce) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ASSERT_TRUE(trelk::test::ip({"route", "add", "default", "via", "198.18.0.1"}));
    trelk::test::ScopedCaptureLog log;
    std::promise<boost::asio::ip::address> result;
    boost::asio::post(TrelkIoServiceSingleton::instance(),
                      [&result] { result.set_value(FindLocalIp::getLocalIpBlocking(at("198.51.100.7", 3478))); });
    std::future<boost::asio::ip::address> f = result.get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(make_address("0.0.0.0"), f.get());
    EXPECT_TRUE(log->waitFor("getLocalIpBlocking called on a worker of the shared io service"));
  });
}

// The owner's guard waits until the last share, released on another thread, is gone.
TEST(KeepAliveObject, TheOwnersGuardWaitsForEveryShare) {
  std::atomic<bool> released{false};
  std::thread holder;
  {
    KeepAliveObject guard;
    trelk::test::Gate go;
    holder = std::thread([share = guard.copy(), &go, &released]() mutable {
      KeepAliveObject second(share);
      ASSERT_TRUE(go.wait());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // stays held a while
      released = true;
    });
    go.open();
  }  // returns only after the thread's shares are gone
  EXPECT_TRUE(released);
  holder.join();
}

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk
