#include "app/common/connection/controller_manager.h"
#include "app/common/connection/dns_resolver.h"

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/network_namespace.h"

namespace trelk {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

Endpoint udpEp(const char* address, unsigned short port) { return Endpoint(udp::endpoint(make_address(address), port)); }

std::vector<std::string> texts(const std::set<Endpoint>& set) {
  std::vector<std::string> out;
  for (const Endpoint& e : set) out.push_back(e.toString());
  return out;
}

// Hands out fixed endpoints per host and counts its calls.
class FixedResolver : public ControllerResolver {
 public:
  bool resolve(const std::string& host, std::set<Endpoint>& endpoints) override {
    ++calls;
    for (const Endpoint& e : answers[host]) endpoints.insert(e);
    return !endpoints.empty();
  }
  std::map<std::string, std::vector<Endpoint>> answers;
  int calls = 0;
};

// Runs `onVisit` for every visit and records what it saw.
class RecordingVisitor : public IpEndpointVisitorI {
 public:
  bool visit(Endpoint endpoint, const ControllerManager::hostInfo& info) override {
    seen.push_back(endpoint.toString() + "=" + info.host);
    return onVisit ? onVisit(endpoint) : true;
  }
  std::function<bool(const Endpoint&)> onVisit;
  std::vector<std::string> seen;
};

class ControllerManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  test::ScopedConfigurationLocated located;
};

TEST_F(ControllerManagerTest, EndpointOrderIsTextual) {
  std::set<Endpoint> set{udpEp("9.0.0.1", 80), udpEp("10.0.0.2", 80), udpEp("192.0.2.1", 9), udpEp("192.0.2.1", 10)};
  set.insert(Endpoint(boost::asio::ip::tcp::endpoint(make_address("10.0.0.2"), 80)));  // same key as the UDP form
  EXPECT_EQ(std::vector<std::string>({"10.0.0.2:80", "192.0.2.1:10", "192.0.2.1:9", "9.0.0.1:80"}), texts(set));
}

TEST_F(ControllerManagerTest, ResolveEntersNewEndpointsWithTheirHost) {
  auto resolver = boost::make_shared<FixedResolver>();
  resolver->answers["a.test"] = {udpEp("198.18.0.2", 5566), udpEp("198.18.0.1", 5566)};
  resolver->answers["b.test"] = {udpEp("198.18.0.1", 5566), udpEp("198.18.0.3", 5566)};
  ControllerManager manager(resolver);
  EXPECT_EQ(resolver, manager.resolver());
  test::ScopedCaptureLog log;
  Log::enableString("default.trace", __FILE__, __LINE__);
  manager.resolve("a.test");
  manager.resolve("b.test");
  manager.resolve("nothing.test");
  EXPECT_EQ(3, resolver->calls);
  EXPECT_EQ(3u, manager.count());
  RecordingVisitor visitor;
  EXPECT_TRUE(manager.inspectIpEndpoints(&visitor));
  EXPECT_EQ(std::vector<std::string>({"198.18.0.1:5566=a.test", "198.18.0.2:5566=a.test", "198.18.0.3:5566=b.test"}),
            visitor.seen);
  EXPECT_TRUE(log->waitFor("Resolved already known controller: Udp:198.18.0.1:5566"));
  EXPECT_TRUE(log->waitFor("Adding new controller: Udp:198.18.0.3:5566"));
  EXPECT_EQ("198.18.0.1:5566", manager.getActiveEP().toString());
}

TEST_F(ControllerManagerTest, SetActiveEndpointStartsAfreshOnlyFirst) {
  auto resolver = boost::make_shared<FixedResolver>();
  resolver->answers["a.test"] = {udpEp("198.18.0.1", 1)};
  ControllerManager manager(resolver);
  EXPECT_TRUE(manager.getActiveEP().isEmpty());
  manager.resolve("a.test");
  Endpoint first = udpEp("198.18.0.7", 2);
  Endpoint second = udpEp("198.18.0.5", 3);
  manager.setActiveEP(first);  // forgets the resolved one
  manager.setActiveEP(second);
  RecordingVisitor visitor;
  EXPECT_TRUE(manager.inspectIpEndpoints(&visitor));
  EXPECT_EQ(std::vector<std::string>({"198.18.0.5:3=", "198.18.0.7:2="}), visitor.seen);
  manager.resolve("a.test");
  manager.setActiveEP(first);  // still active: keeps the others
  EXPECT_EQ(3u, manager.count());

  manager.clear();
  EXPECT_EQ(0u, manager.count());
  manager.resolve("a.test");
  manager.setActiveEP(second);
  EXPECT_EQ(1u, manager.count());
  EXPECT_EQ("198.18.0.5:3", manager.getActiveEP().toString());
  manager.removeControllerEP(second);
  EXPECT_EQ(0u, manager.count());
}

TEST_F(ControllerManagerTest, KnownEndpointSetActiveLosesItsHostAndKeepsItsPlace) {
  auto resolver = boost::make_shared<FixedResolver>();
  resolver->answers["a.test"] = {udpEp("198.18.0.1", 1), udpEp("198.18.0.2", 1)};
  ControllerManager manager(resolver);
  Endpoint active = udpEp("198.18.0.2", 1);
  manager.setActiveEP(active);
  manager.resolve("a.test");
  manager.setActiveEP(active);
  RecordingVisitor visitor;
  EXPECT_TRUE(manager.inspectIpEndpoints(&visitor));
  EXPECT_EQ(std::vector<std::string>({"198.18.0.1:1=a.test", "198.18.0.2:1="}), visitor.seen);
}

TEST_F(ControllerManagerTest, VisitorsMayRemoveEntriesAndEndTheWalk) {
  auto resolver = boost::make_shared<FixedResolver>();
  resolver->answers["a.test"] = {udpEp("198.18.0.1", 1), udpEp("198.18.0.2", 1), udpEp("198.18.0.3", 1),
                                 udpEp("198.18.0.4", 1)};
  ControllerManager manager(resolver);
  manager.resolve("a.test");

  RecordingVisitor removeOwn;
  removeOwn.onVisit = [&](const Endpoint& e) {
    manager.removeControllerEP(e);
    return true;
  };
  EXPECT_TRUE(manager.inspectIpEndpoints(&removeOwn));
  EXPECT_EQ(4u, removeOwn.seen.size());
  EXPECT_EQ(0u, manager.count());

  manager.resolve("a.test");
  RecordingVisitor removeNext;  // takes out the entry after its own as well
  removeNext.onVisit = [&](const Endpoint& e) {
    if (e.toString() == "198.18.0.1:1") manager.removeControllerEP(udpEp("198.18.0.2", 1));
    return true;
  };
  EXPECT_TRUE(manager.inspectIpEndpoints(&removeNext));
  EXPECT_EQ(std::vector<std::string>({"198.18.0.1:1=a.test", "198.18.0.3:1=a.test", "198.18.0.4:1=a.test"}),
            removeNext.seen);

  RecordingVisitor stopAtSecond;
  stopAtSecond.onVisit = [&](const Endpoint&) { return stopAtSecond.seen.size() < 2; };
  EXPECT_FALSE(manager.inspectIpEndpoints(&stopAtSecond));
  EXPECT_EQ(2u, stopAtSecond.seen.size());

  RecordingVisitor clearAll;
  clearAll.onVisit = [&](const Endpoint&) {
    manager.clear();
    return true;
  };
  EXPECT_TRUE(manager.inspectIpEndpoints(&clearAll));
  EXPECT_EQ(1u, clearAll.seen.size());
  RecordingVisitor none;
  EXPECT_TRUE(manager.inspectIpEndpoints(&none));
  EXPECT_TRUE(none.seen.empty());
}

TEST_F(ControllerManagerTest, DefaultResolverIsDnsOnTheControllerPort) {
  ASSERT_TRUE(test::ConfigurationAccess::impl().item(configkey::controllerPort).setFromString("6001"));
  EXPECT_EQ(6001, DnsResolver(0).port());
  EXPECT_EQ(80, DnsResolver(80).port());
  ControllerManager manager(nullptr);
  const auto resolver = boost::dynamic_pointer_cast<DnsResolver>(manager.resolver());
  ASSERT_TRUE(resolver);
  EXPECT_EQ(6001, resolver->port());
  EXPECT_EQ(resolver, manager.resolver());  // made once
}

TEST_F(ControllerManagerTest, DnsLookupsInANamespace) {
  test::NetworkNamespaceOptions options;
  // Address-configured lookups find nothing while only the loopback interface has an address.
  options.veths.push_back({"veth0", "198.18.0.1/24", "veth1", "198.18.0.2/24", true});
  options.hosts.push_back({"two.test", {"198.18.5.1", "198.18.5.2"}});
  options.hosts.push_back({"controller.test", {"198.18.5.9"}});
  test::runInNetworkNamespace(options, [] {
    test::ScopedCaptureLog log;
    Log::enableString("default.trace", __FILE__, __LINE__);
    DnsResolver resolver(80);
    std::set<Endpoint> found;
    EXPECT_TRUE(resolver.resolve("two.test", found));
    EXPECT_EQ(std::vector<std::string>({"198.18.5.1:80", "198.18.5.2:80"}), texts(found));
    EXPECT_TRUE(log->waitFor("Resolving: two.test:80"));
    EXPECT_TRUE(log->waitFor("Resolved two.test into 198.18.5.2:80"));

    const auto start = std::chrono::steady_clock::now();
    std::set<Endpoint> none;
    EXPECT_FALSE(resolver.resolve("unknown.test", none));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(log->waitFor("Can't resolve destination: unknown.test:80  ec="));
    // A failed lookup says so even into a filled set, and leaves the set as it was.
    EXPECT_FALSE(resolver.resolve("unknown.test", found));
    EXPECT_EQ(2u, found.size());

    ControllerManager manager(nullptr);
    manager.resolve("controller.test");
    manager.resolve("unknown.test");
    ASSERT_EQ(1u, manager.count());
    EXPECT_EQ("198.18.5.9:" + std::to_string(Configuration::instance->controllerPort(false)),
              manager.getActiveEP().toString());
  });
}

}  // namespace
}  // namespace trelk
