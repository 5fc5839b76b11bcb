/*
 * Checks how ConnectionData prints itself, decides whether a connection is direct, keeps its
 * relays and builds a framing from them. printed() yields the text that the tests compare, and
 * helperWithCode() supplies a crypto helper whose data code decides whether the crypto counts as
 * null. Building a framing depends on relays having been added before.
 */
#include "comm/framing/connection_data.h"

#include <sstream>
#include <string>
#include <vector>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/handshake/crypto_helper.h"
#include "crypto/crypto_context.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/fake_relay.h"

namespace trelk {
namespace {

using udp = boost::asio::ip::udp;

std::string printed(const ConnectionData& data) {
  std::ostringstream os;
  data.print(os);
  return os.str();
}

std::shared_ptr<CryptoHelper> helperWithCode(CryptoContext::code_t code) {
  auto context = CryptoContext::create();
  context->dataCode = code;
  return CryptoHelper::createHelper(context, TSI{1, 2, 3}, 2);
}

// Values from 0 to 3 have names; others come out as their number, so 7 gives "7" and -1 gives
// "-1".
TEST(ConnectionDataTest, ConnectResultsHaveTheirNames) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "FAILURE"}, {1, "UDT"}, {2, "TCP"}, {3, "UDP"}, {7, "7"}, {-1, "-1"}};
  for (const auto& k : cases) {
    EXPECT_EQ(k.second, ConnectionData::connectResultStr(static_cast<ConnectionData::connect_t>(k.first)));
  }
}

TEST(ConnectionDataTest, AFreshResultPrintsZeroesAndIsNotDirect) {
  ConnectionData data(nullptr);
  EXPECT_EQ("(0.0.0) PROTO=0 FB=0 DIRECT=0 CRYPTO=0 NULLCRYPTO=0", printed(data));
  // An endpoint unlike the default one shows that a negative answer leaves the output untouched.
  const udp::endpoint before(boost::asio::ip::make_address("127.0.0.9"), 99);
  udp::endpoint out = before;
  EXPECT_FALSE(data.directlyConnected(&out));
  EXPECT_EQ(before, out);
  EXPECT_FALSE(data.directlyConnected(nullptr));
  // Without a helper hasNullCrypto() is true although the printed NULLCRYPTO is 0; the printed
  // flag is 1 only when a helper with null data is there.
  EXPECT_TRUE(data.hasNullCrypto());
  EXPECT_TRUE(data.fbs().empty());
}

// An address or a port alone is enough. The third endpoint has neither, but it is IPv6 and so
// differs from a default endpoint, which is IPv4 with port 0.
TEST(ConnectionDataTest, AnyAddressOrPortMakesTheEndpointDirect) {
  const std::vector<udp::endpoint> direct = {
      udp::endpoint(boost::asio::ip::address_v4::any(), 5570),
      udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
      udp::endpoint(boost::asio::ip::address_v6::any(), 0),
  };
  for (const udp::endpoint& e : direct) {
    ConnectionData data(nullptr);
    data.directEndpoint = e;
    udp::endpoint out;
    EXPECT_TRUE(data.directlyConnected(&out)) << e;
    EXPECT_EQ(e, out);
    EXPECT_NE(std::string::npos, printed(data).find(" DIRECT=1 ")) << e;
  }
}

TEST(ConnectionDataTest, PrintShowsWhatTheResultHolds) {
  ConnectionData data(helperWithCode(CryptoContext::CRYPT_W_NULL_DATA));
  PeerCapability capability;
  capability.setCapability(PeerCapability::TAG, true);
  data.setAdditional(TSI{4, 5, 6}, 2, capability);
  data.addFbs({boost::make_shared<test::FakeRelay>()});
  // The printed identifier is the one given to setAdditional(), not the 1.2.3 the helper was made
  // with. For the same reason the keyed result below prints 0.0.0.
  EXPECT_EQ("(4.5.6) PROTO=2 FB=1 DIRECT=0 CRYPTO=1 NULLCRYPTO=1", printed(data));
  EXPECT_TRUE(data.hasNullCrypto());
  EXPECT_TRUE(data.capability.hasCapability(PeerCapability::TAG));

  ConnectionData keyed(helperWithCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256));
  EXPECT_FALSE(keyed.hasNullCrypto());
  EXPECT_EQ("(0.0.0) PROTO=0 FB=0 DIRECT=0 CRYPTO=1 NULLCRYPTO=0", printed(keyed));
}

TEST(ConnectionDataTest, RelaysAreAddedOnceAndHandedOutAsACopy) {
  ConnectionData data(nullptr);
  FallbackConnectionPtr a = boost::make_shared<test::FakeRelay>();
  FallbackConnectionPtr b = boost::make_shared<test::FakeRelay>();
  data.addFbs({a});
  // Relay a is offered a second time and skipped, so only b is appended and the order stays a, b.
  data.addFbs({a, b});
  ConnectionData::Fallbacks copy = data.fbs();
  EXPECT_EQ((ConnectionData::Fallbacks{a, b}), copy);
  copy.clear();
  EXPECT_EQ(2u, data.fbs().size());
}

TEST(ConnectionDataTest, TheBaseBuildsTheServerFramingAndNeedsRelays) {
  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog log;
  ConnectionData data(helperWithCode(CryptoContext::CRYPT_W_NULL_DATA));
  data.tsi = TSI{7, 8, 9};
  // With no relay the result is a null pointer, and the log line gives the count as fb=0.
  EXPECT_FALSE(data.createFraming("dev"));
  EXPECT_TRUE(log->waitFor("(7.8.9) dev No Transceiver created: fb=0"));

  auto relay = boost::make_shared<test::FakeRelay>();
  data.addFbs({relay});
  std::shared_ptr<Framing> framing = data.createFraming("dev");
  ASSERT_TRUE(framing);
  EXPECT_FALSE(framing->clientRole());
  EXPECT_EQ("(7.8.9) dev", framing->name());
  // The relay's connect may start only after createFraming() has returned, so the test waits for
  // it.
  EXPECT_TRUE(test::waitUntil([&] { return relay->connectStarted(); }, 5000));
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
}

}  // namespace
}  // namespace trelk
