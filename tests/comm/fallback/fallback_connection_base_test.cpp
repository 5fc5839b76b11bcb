#include "comm/fallback/fallback_connection_base.h"

#include <gtest/gtest.h>

#include "comm/packet/payload_crypto.h"
#include "support/fallback_test_util.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/failing_random.h"
#include "support/relay_gateway.h"
#include "support/truncation.h"

namespace trelk {
namespace {

using test::Bytes;
using B = FallbackConnectionBase;

bool verifyBytes(Bytes bytes, FallbackConnectionContext::Ptr context) {
  IBuffer reader(bytes);
  Packet answer(gsl::span<uint8_t>(bytes.data(), bytes.size()), Endpoint());
  return B::verifyHandshake(reader, answer, "relay", context);
}

class HandshakeTest : public ::testing::Test {
 protected:
  test::ScopedConfigurationLocated located_;
};

// The request a client context with flags 3, type 0 and the test ids writes.
const char* const kGoldenRequest =
    "010203040506070817020080000000420" "90a0b0c0d0e0f10"  // header: cp, sp, 23, v2, flags 0x80,
    "3200002a"                                             // NONCE, 42 bytes
    "0007" "01020304" "05060708" "090a0b0c0d0e0f10"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";

TEST_F(HandshakeTest, UnencryptedRequestMatchesTheCapturedBytes) {
  auto context = test::plainContext();
  auto built = B::buildHandshakePacket("relay", context);
  ASSERT_TRUE(built);
  std::string golden(kGoldenRequest);
  golden.erase(std::remove(golden.begin(), golden.end(), ' '), golden.end());
  EXPECT_EQ(golden, test::toHex(built->data(), built->size()));
  ASSERT_EQ(66u, built->size());
  EXPECT_EQ(23, (*built)[8]);
  EXPECT_EQ(0x00, (*built)[24 + 4]);
  EXPECT_EQ(0x07, (*built)[24 + 5]);
  EXPECT_EQ(0xA0, (*built)[24 + 4 + 18]);
  EXPECT_EQ(7, context->relayFlags.load());
  // The role bit stays set when the packet is built again.
  ASSERT_TRUE(B::buildHandshakePacket("relay", context));
  EXPECT_EQ(7, context->relayFlags.load());
}

TEST_F(HandshakeTest, RoleBitFollowsThePeerType) {
  const struct {
    FallbackPeerType peer;
    uint8_t flags;
  } cases[] = {{1, 7}, {2, 11}, {0, 3}};
  for (const auto& c : cases) {
    auto context = test::plainContext();
    context->peerType = c.peer;
    auto built = B::buildUnEncryptedHandshakePacket("relay", context);
    ASSERT_TRUE(built);
    EXPECT_EQ(c.flags, (*built)[24 + 5]) << c.peer;
    EXPECT_EQ(c.flags, context->relayFlags.load());
  }
}

TEST_F(HandshakeTest, ATcpContextAsksForKeepAliveAsItsSettingsSay) {
  for (bool keepAlive : {true, false}) {
    ConnectionSettings settings = ConnectionSettings::fromConfiguration();
    settings.relayKeepAlive = keepAlive;
    auto context = FallbackConnectionContext::createTcpContext(
        test::fbTsi(), test::fbGwId(), boost::asio::ip::tcp::endpoint(), FALLBACK_PEER_CLIENT,
        nullptr, fixedSettings(settings));
    EXPECT_EQ(keepAlive ? (GW_CONN_U_RELIABLE | GW_CONN_U_KEEPALIVE) : GW_CONN_U_RELIABLE,
              context->relayFlags.load())
        << keepAlive;
  }
}

TEST_F(HandshakeTest, EchoVerifiesOnceAndSetsTheRemoteFields) {
  auto context = test::plainContext();
  auto built = B::buildHandshakePacket("relay", context);
  ASSERT_TRUE(built);
  EXPECT_TRUE(verifyBytes(*built, context));
  EXPECT_EQ(7, context->remoteFbFlags.load());
  EXPECT_EQ(0, context->remoteType.load());
  EXPECT_TRUE(context->isMicroTcpFallback());
  EXPECT_TRUE(context->isReliable(true));
  EXPECT_FALSE(context->isReliable(false));
  EXPECT_TRUE(context->requiresKeepAlive());
}

TEST_F(HandshakeTest, KeepAliveAfterAPlainHandshakeFollowsTheFlagsOnly) {
  auto context = test::plainContext();
  context->relayFlags = 1;
  ASSERT_TRUE(verifyBytes(test::nonceAnswer(Header::GW_CONN_U, test::gwConnUBody(0, 0x09)), context));
  EXPECT_FALSE(context->requiresKeepAlive());
  EXPECT_TRUE(context->isReliable(true));
  context->remoteFbFlags = 0x02;
  EXPECT_TRUE(context->requiresKeepAlive());
  EXPECT_FALSE(context->isReliable(true));
}

TEST_F(HandshakeTest, RefusedAnswersLeaveTheContextAsItWas) {
  TSI otherServer = test::fbTsi();
  otherServer.sp += 1;
  Bytes shortNonce = test::gwConnUBody(0, 3);
  shortNonce.pop_back();
  const struct {
    const char* what;
    Bytes answer;
    bool encrypted;
    const char* line;
  } cases[] = {
      {"server part + 1", test::nonceAnswer(Header::GW_CONN_U, test::gwConnUBody(0, 3, otherServer)),
       false, " TSI's don't match, my: "},
      {"last gwId byte",
       test::nonceAnswer(Header::GW_CONN_U, [] {
         Bytes b = test::gwConnUBody(0, 3);
         b.back() ^= 1;
         return b;
       }()),
       false, " GWconnID's don't match"},
      {"37-byte nonce", test::nonceAnswer(Header::GW_CONN_U, shortNonce), false,
       " Error reading NONCE payload in GW_CONN_U"},
      {"type 22", test::nonceAnswer(Header::DATA, test::gwConnUBody(0, 3)), false,
       "expected packet type GW_CONN or GW_CONN_U but got 22"},
      {"plain answer to an encrypted request",
       test::nonceAnswer(Header::GW_CONN_U, test::gwConnUBody(0, 3)), true,
       "Mixing encrypted and unencrypted fallback traffic, the connection is marked as encrypted"},
      {"encrypted answer to a plain request", test::nonceAnswer(Header::GW_CONN, Bytes(36, 0)),
       false, "Mixing encrypted and unencrypted fallback traffic, the connection is marked as using"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedCaptureLog log;
    auto context = test::plainContext();
    context->encrypted = c.encrypted;
    EXPECT_FALSE(verifyBytes(c.answer, context));
    EXPECT_TRUE(log->waitFor(c.line));
    EXPECT_EQ(0, context->remoteFbFlags.load());
    EXPECT_EQ(0, context->remoteType.load());
    EXPECT_FALSE(context->isMicroTcpFallback());
  }
}

TEST_F(HandshakeTest, LongerNonceMatchingInItsFirst38BytesVerifies) {
  Bytes body = test::gwConnUBody(1, 0x0B);
  body.resize(50, 0xEE);
  auto context = test::plainContext();
  EXPECT_TRUE(verifyBytes(test::nonceAnswer(Header::GW_CONN_U, body), context));
  EXPECT_EQ(0x0B, context->remoteFbFlags.load());
  EXPECT_EQ(1, context->remoteType.load());
}

TEST_F(HandshakeTest, EveryTruncatedAnswerIsRefused) {
  auto context = test::plainContext();
  auto built = B::buildHandshakePacket("relay", context);
  ASSERT_TRUE(built);
  test::expectEveryPrefixFails(
      *built,
      [&](const IBuffer& in) {
        Bytes prefix(in.start(), in.end());
        return verifyBytes(prefix, context);
      },
      [](size_t) { return size_t(0); });
  EXPECT_FALSE(context->isMicroTcpFallback());
}

TEST(HandshakeNames, FlagsAndTypes) {
  EXPECT_EQ("", nameGwConnUFlags(0));
  EXPECT_EQ("", nameGwConnUFlags(16));
  EXPECT_EQ("RELIABLE,KEEPALIVE,Client", nameGwConnUFlags(7));
  EXPECT_EQ("RELIABLE,Server", nameGwConnUFlags(9));
  EXPECT_EQ("TP_GW_CONN_U_TYPE_TCP", nameGwConnUType(0));
  EXPECT_EQ("TP_GW_CONN_U_TYPE_WEBSOCKET", nameGwConnUType(1));
  EXPECT_EQ("Unknown TP_GW_CONN_U_TYPE (2)", nameGwConnUType(2));
}

class EncryptedHandshakeTest : public HandshakeTest {
 protected:
  static void SetUpTestSuite() { keys_ = std::make_unique<test::RelayKeys>(); }
  static void TearDownTestSuite() { keys_.reset(); }
  FallbackConnectionContext::Ptr context() {
    auto c = test::plainContext();
    c->encrypted = true;
    c->cryptoContext = keys_->clientContext();
    return c;
  }
  static std::unique_ptr<test::RelayKeys> keys_;
};
std::unique_ptr<test::RelayKeys> EncryptedHandshakeTest::keys_;

TEST_F(EncryptedHandshakeTest, RequestCarriesSignedAndSealedNonces) {
  auto c = context();
  auto built = B::buildHandshakePacket("relay", c);
  ASSERT_TRUE(built);
  EXPECT_EQ(21, (*built)[8]);
  EXPECT_EQ(3, c->relayFlags.load());  // the encrypted form adds no role bit
  test::RelayGateway::Options options;
  options.crypto = keys_->gatewayContext();
  test::RelayGateway gateway(options);
  const Bytes answer = gateway.buildAnswer(*built);
  ASSERT_EQ(1u, gateway.encryptedChecks().size());
  EXPECT_TRUE(gateway.encryptedChecks()[0]);
  ASSERT_FALSE(answer.empty());
  EXPECT_TRUE(verifyBytes(answer, c));
  EXPECT_FALSE(c->isReliable(true));
  EXPECT_TRUE(c->requiresKeepAlive());
  EXPECT_FALSE(c->isMicroTcpFallback());
  // Two requests differ in their random part.
  auto again = B::buildHandshakePacket("relay", c);
  ASSERT_TRUE(again);
  EXPECT_NE(*built, *again);
}

TEST_F(EncryptedHandshakeTest, AnswerSignedInsteadOfSealedIsRefused) {
  auto c = context();
  auto built = B::buildHandshakePacket("relay", c);
  ASSERT_TRUE(built);
  test::RelayGateway::Options options;
  options.crypto = keys_->gatewayContext();
  options.answerCode = CryptoContext::SIGN_W_PRIVATE_PKCS1;
  test::RelayGateway gateway(options);
  const Bytes answer = gateway.buildAnswer(*built);
  ASSERT_FALSE(answer.empty());
  test::ScopedCaptureLog log;
  c->cryptoContext->remoteCertificate = keys_->gatewayContext()->localCertificate;
  EXPECT_FALSE(verifyBytes(answer, c));
  EXPECT_TRUE(log->waitFor(" Crypto payload not valid (1)"));
}

TEST_F(EncryptedHandshakeTest, ShortNonceInsideTheSealedPartIsRefused) {
  auto c = context();
  Packet answer(2, Header::GW_CONN, test::fbTsi(), 0, 0);
  auto gw = keys_->gatewayContext();
  gw->remoteCertificate = c->cryptoContext->localCertificate;
  auto sealed = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, gw);
  Bytes twenty(20, 1);
  ASSERT_TRUE(sealed->insertPayload(std::make_shared<PayloadNonce>(20, twenty.data())));
  ASSERT_TRUE(answer.insertPayload(sealed));
  std::shared_ptr<OBufferOwner> out = answer.getEncodedBuffer();
  ASSERT_TRUE(out);
  EXPECT_FALSE(verifyBytes(out->toVector(), c));
}

TEST_F(EncryptedHandshakeTest, NonceOutsideTheSealedPartIsRefused) {
  auto c = context();
  Packet answer(2, Header::GW_CONN, test::fbTsi(), 0, 0);
  auto gw = keys_->gatewayContext();
  gw->remoteCertificate = c->cryptoContext->localCertificate;
  Bytes ids(36, 0);
  ASSERT_TRUE(answer.insertPayload(std::make_shared<PayloadNonce>(36, ids.data())));
  auto sealed = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, gw);
  ASSERT_TRUE(sealed->insertPayload(std::make_shared<PayloadNonce>(36, ids.data())));
  ASSERT_TRUE(answer.insertPayload(sealed));
  std::shared_ptr<OBufferOwner> out = answer.getEncodedBuffer();
  ASSERT_TRUE(out);
  test::ScopedCaptureLog log;
  EXPECT_FALSE(verifyBytes(out->toVector(), c));
  EXPECT_TRUE(log->waitFor(" Can't get nonce (1)"));
}

TEST_F(EncryptedHandshakeTest, NoLocalCertificateOrNoCryptoContextBuildsNothing) {
  auto c = context();
  c->cryptoContext = CryptoContext::create();
  test::ScopedCaptureLog log;
  EXPECT_FALSE(B::buildHandshakePacket("relay", c));
  EXPECT_TRUE(log->waitFor("relay No local certificate"));
  c->cryptoContext.reset();
  EXPECT_FALSE(B::buildHandshakePacket("relay", c));
}

TEST_F(EncryptedHandshakeTest, FailingStrongRandomBuildsNothing) {
  auto c = context();
  test::ScopedFailingRandom failing;
  EXPECT_FALSE(B::buildHandshakePacket("relay", c));
}

}  // namespace
}  // namespace trelk
