// The first exchange of the connect handshake between a client and a responder context.
#include <gtest/gtest.h>

#include "comm/handshake/facade_cp_require_rsp.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "comm/packet/payload_version.h"
#include "handshake_fixture.h"

namespace trelk {
namespace {

using test::Bytes;
using test::HandshakeTest;

constexpr size_t SEQUENCE_OFFSET = 12;
constexpr size_t VERSION_OFFSET = 9;

Bytes withSequence(Bytes bytes, uint16_t seq) {
  bytes[SEQUENCE_OFFSET] = static_cast<uint8_t>(seq >> 8);
  bytes[SEQUENCE_OFFSET + 1] = static_cast<uint8_t>(seq);
  return bytes;
}

class FirstExchangeTest : public HandshakeTest {
 protected:
  // An answer to the request built by hand from the given payloads.
  Bytes craftedAnswer(const Bytes& req, std::vector<std::shared_ptr<Payload>> payloads) {
    auto answer = std::make_shared<Packet>(2, test::receivedFrom(req, clientEp), static_cast<uint32_t>(SERVER_PART));
    for (auto& p : payloads) EXPECT_TRUE(answer->insertPayload(p));
    EXPECT_TRUE(answer->encode());
    return test::bytesOf(boost::make_shared<FacadeReceiver>(answer));
  }
  std::shared_ptr<Payload> serverCert() { return std::make_shared<PayloadCert>(test::handshakeCerts().server()); }
  std::shared_ptr<Payload> nonce() {
    const uint8_t bytes[32] = {1, 2, 3};
    return std::make_shared<PayloadNonce>(sizeof(bytes), bytes);
  }
  void freshPair() {
    client = boost::make_shared<FacadeContextCP_SP>(CLIENT_PART, 2, false);
    client->crypto()->localCertificate = test::handshakeCerts().client();
    responder = boost::make_shared<FacadeContextSP_CP>(SERVER_PART, 0);
    responder->crypto()->localCertificate = test::handshakeCerts().server();
  }
};

TEST_F(FirstExchangeTest, AnswerIsAcceptedAndStored) {
  const Bytes req = request();
  const Bytes ans = answer(req);
  ASSERT_FALSE(ans.empty());

  std::shared_ptr<Packet> read = test::decoded(ans);
  ASSERT_EQ(5u, read->countPayloads());
  const Payloads& p = read->payloads();
  EXPECT_EQ(Payload::CERT, p[0]->type());
  EXPECT_EQ(Payload::NONCE, p[1]->type());
  size_t nonceLength = 0;
  const uint8_t* nonceBytes = nullptr;
  ASSERT_TRUE(p[1]->getNonce(&nonceLength, &nonceBytes));
  EXPECT_EQ(32u, nonceLength);
  EXPECT_EQ(Payload::CAPABILITY, p[2]->type());
  PeerCapability cap;
  ASSERT_TRUE(p[2]->getCapabilities(cap));
  EXPECT_TRUE(cap.codes().empty());
  EXPECT_EQ(Payload::EP, p[3]->type());
  EXPECT_EQ(Payload::VERSION, p[4]->type());
  EXPECT_TRUE(read->isResponse());
  EXPECT_EQ(0, read->sequence());

  EXPECT_EQ(1, responder->seqR);
  EXPECT_EQ((TSI{CLIENT_PART, SERVER_PART, 0}), responder->tsi);
  EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, responder->spCpState);
  ASSERT_EQ(20u, responder->gwConnId().bytes().size());
  FacadeContextSP_CP other(SERVER_PART, 0);
  EXPECT_NE(other.gwConnId().bytes(), responder->gwConnId().bytes());
  ASSERT_TRUE(responder->crypto()->remoteCertificate);
  EXPECT_EQ(test::handshakeCerts().client()->getDER(), responder->crypto()->remoteCertificate->getDER());
  EXPECT_EQ(ProgramVersion::CP, responder->peerVersion.kind);
  EXPECT_EQ(0x563u, responder->peerCapabilities.bits());
  EXPECT_EQ(Endpoint(clientEp), responder->peer);

  boost::shared_ptr<FacadeImpl> accepted = deliver(ans);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, client->cpSpState);
  EXPECT_TRUE(client->currentRequest);
  EXPECT_EQ(SERVER_PART, client->tsi.sp);
  EXPECT_EQ(2, client->protocolVersion);
  ASSERT_TRUE(client->crypto()->unconfirmedCertificate);
  EXPECT_FALSE(client->crypto()->remoteCertificate);
  EXPECT_EQ(test::handshakeCerts().server()->getDER(), client->crypto()->unconfirmedCertificate->getDER());
  EXPECT_TRUE(roots.verify(client->crypto()->unconfirmedCertificate));
  EXPECT_EQ("127.0.0.3", client->stunServerEndpoint.address().to_string());
  EXPECT_EQ(3479, client->stunServerEndpoint.port());
  EXPECT_EQ(Endpoint(responderEp), client->peer);
  EXPECT_EQ(ProgramVersion::SP, client->peerVersion.kind);
  EXPECT_EQ(0x463u, client->peerCapabilities.bits());
  EXPECT_EQ(0x463u, client->peerCapabilities.mask());
  EXPECT_FALSE(client->useAsyncPeer());
  EXPECT_EQ(CryptoContext::CRYPT_W_BF_HMAC_SHA1, client->crypto()->dataCode);
}

TEST_F(FirstExchangeTest, DeviceDataCodeAndDescriptionsReachTheClient) {
  responder->setMicroCryptoCode(8970);
  EXPECT_EQ(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, responder->crypto()->dataCode);
  responder->microInfo.insert({MicroInfo::URL, "dev1.example.com"});
  responder->microInfo.insert({MicroInfo::VERSION, "7.1"});
  const Bytes ans = answer(request());
  std::shared_ptr<Packet> read = test::decoded(ans);
  ASSERT_EQ(7u, read->countPayloads());
  uint8_t type = 0;
  std::vector<uint8_t> text;
  ASSERT_TRUE(read->payloads()[4]->getDescr(type, text));
  EXPECT_EQ(MicroInfo::VERSION, type);  // ascending type

  ASSERT_TRUE(deliver(ans));
  EXPECT_EQ(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256, client->crypto()->dataCode);
  EXPECT_EQ("dev1.example.com", client->microInfo[MicroInfo::URL]);
  EXPECT_EQ("7.1", client->microInfo[MicroInfo::VERSION]);
  EXPECT_TRUE(log->waitFor(" Micro device with encryption code: 0x230a"));
  EXPECT_TRUE(log->waitFor(" Micro URL: dev1.example.com"));

  FacadeContextSP_CP refusing(SERVER_PART, 0);
  refusing.setMicroCryptoCode(7);
  EXPECT_EQ(7, refusing.microCryptoCode);
  EXPECT_EQ(CryptoContext::CRYPT_W_BF_HMAC_SHA1, refusing.crypto()->dataCode);
}

TEST_F(FirstExchangeTest, FirstDescriptionOfATypeStays) {
  const Bytes req = request();
  ASSERT_TRUE(deliver(craftedAnswer(req, {serverCert(), nonce(), std::make_shared<PayloadDescr>(2, "first"),
                                          std::make_shared<PayloadDescr>(2, "second")})));
  EXPECT_EQ("first", client->microInfo[MicroInfo::URL]);
}

TEST_F(FirstExchangeTest, RefusalsByAccessFailure) {
  const uint32_t codes[] = {0x8005, 0x8004, 0x8003, 0x8007, 0x8006, 0x8008, 0x8009, 0x800B, 0x800C, 0x800D};
  for (int failure = 1; failure <= 11; ++failure) {
    SCOPED_TRACE(failure);
    freshPair();
    const Bytes req = request();
    boost::shared_ptr<Facade> taken = responder->analyse(test::receivedFrom(req, clientEp));
    ASSERT_TRUE(taken);
    responder->accessFailure(failure);
    const Bytes ans = test::bytesOf(responder->factorySender(taken));
    if (failure == 11) {
      EXPECT_TRUE(ans.empty());
      EXPECT_EQ(FacadeContextSP_CP::IDLE_co, responder->spCpState);
      EXPECT_TRUE(log->waitFor(" can't create Response in state: SP_CP::IDLE_co"));
      continue;
    }
    const uint32_t code = codes[failure - 1];
    std::shared_ptr<Packet> read = test::decoded(ans);
    ASSERT_EQ(2u, read->countPayloads());
    uint32_t sent = 0;
    size_t length = 0;
    const uint8_t* data = nullptr;
    ASSERT_TRUE(read->payloads()[0]->getNotification(&sent, &length, &data));
    EXPECT_EQ(code, sent);
    if (failure == 1) {
      ASSERT_EQ(2u, length);
      EXPECT_EQ(2, data[0]);
      EXPECT_EQ(2, data[1]);
    } else {
      EXPECT_EQ(0u, length);
    }
    EXPECT_EQ(Payload::VERSION, read->payloads()[1]->type());
    EXPECT_EQ(code, responder->notifyCode);
    EXPECT_EQ(FacadeContextSP_CP::ERROR_SP_CP, responder->spCpState);

    ASSERT_TRUE(deliver(ans));
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);
    EXPECT_EQ(code, client->notifyCode);
    EXPECT_FALSE(client->currentRequest);
    EXPECT_FALSE(deliver(ans));  // final

    EXPECT_FALSE(responder->analyse(test::receivedFrom(req, clientEp)));
  }
  EXPECT_TRUE(log->waitFor(" Protocol version conflict, supported by ServerPeer: [2-2]"));
  EXPECT_TRUE(log->waitFor(" can't receive packets in state: SP_CP::ERROR_SP_CP"));
  EXPECT_TRUE(log->waitFor(" can't receive packets in state CP_SP::ERROR"));
  EXPECT_TRUE(log->waitFor("setting facade in ERROR_SP_CP (failure=2)"));
}

TEST_F(FirstExchangeTest, VersionRefusalShowsTheRangeItCarries) {
  struct Case {
    std::vector<uint8_t> data;
    const char* shown;
  };
  for (const Case& c : {Case{{2, 3}, "[2-3]"}, Case{{2}, "[2-2]"}, Case{{}, "[]"}}) {
    freshPair();
    const Bytes req = request();
    ASSERT_TRUE(deliver(craftedAnswer(
        req, {std::make_shared<PayloadNotify>(0x8005, c.data.size(), c.data.empty() ? nullptr : c.data.data())})));
    EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);
    EXPECT_EQ(0x8005u, client->notifyCode);
    EXPECT_TRUE(log->waitFor(std::string(" Protocol version conflict, supported by ServerPeer: ") + c.shown));
  }
}

TEST_F(FirstExchangeTest, AnswerOfAnotherVersionEndsTheHandshake) {
  Bytes ans = answer(request());
  ans[VERSION_OFFSET] = 3;
  ASSERT_TRUE(deliver(ans));
  EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);
  EXPECT_EQ(0x8005u, client->notifyCode);
  EXPECT_EQ(1, client->failure);
  EXPECT_TRUE(log->waitFor("pck->version(): 3 not in [2-2]"));
  EXPECT_TRUE(log->waitFor(" Protocol version not supported: 3"));
}

TEST_F(FirstExchangeTest, IdenticalRepeatGetsTheStoredAnswer) {
  const Bytes req = request();
  const Bytes ans = answer(req);
  boost::shared_ptr<Facade> first = responder->currentRequest;

  boost::shared_ptr<FacadeImpl> again = responder->analyse(test::receivedFrom(req, clientEp));
  ASSERT_TRUE(again);
  EXPECT_EQ(responder->lastReceived, again);
  EXPECT_TRUE(responder->retransRsp);
  boost::shared_ptr<Facade> taken = again;
  boost::shared_ptr<Facade> repeated = responder->factorySender(taken);
  EXPECT_EQ(first, repeated);
  EXPECT_EQ(ans, test::bytesOf(repeated));
  EXPECT_FALSE(responder->retransRsp);
  EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, responder->spCpState);
  EXPECT_EQ(1, responder->seqR);

  EXPECT_TRUE(responder->setRetransRsp());
  EXPECT_EQ(first, responder->factorySender(taken));
}

TEST_F(FirstExchangeTest, GroupedResponderAnswersARepeatFromTheStore) {
  responder = boost::make_shared<FacadeContextSP_CP>(SERVER_PART, 5);
  responder->crypto()->localCertificate = test::handshakeCerts().server();
  const Bytes req = request();
  const Bytes ans = answer(req);
  PeerCapability cap;
  ASSERT_TRUE(test::decoded(ans)->payloads()[2]->getCapabilities(cap));
  EXPECT_TRUE(cap.hasCapability(PeerCapability::UD));
  boost::shared_ptr<Facade> again = responder->analyse(test::receivedFrom(req, clientEp));
  ASSERT_TRUE(again);
  EXPECT_EQ(ans, test::bytesOf(responder->factorySender(again)));
  EXPECT_EQ(1, responder->seqR);
  EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, responder->spCpState);
}

TEST_F(FirstExchangeTest, OtherRepeatsAndSequencesAreDropped) {
  const Bytes req = request();
  FacadeContextSP_CP fresh(SERVER_PART, 0);
  EXPECT_FALSE(fresh.analyse(test::receivedFrom(withSequence(req, 0xFFFF), clientEp)));
  EXPECT_TRUE(log->waitFor(" dropping packet pck seq65535 seqR 0"));
  EXPECT_EQ(0, fresh.seqR);

  const Bytes ans = answer(req);
  ASSERT_FALSE(ans.empty());
  Bytes altered = req;
  altered.back() ^= 0x01;
  EXPECT_FALSE(responder->analyse(test::receivedFrom(altered, clientEp)));
  EXPECT_TRUE(log->waitFor(" dropping retransmission because request isn't identical to the first"));
  EXPECT_FALSE(responder->analyse(test::receivedFrom(withSequence(req, 0xFFFF), clientEp)));
  EXPECT_TRUE(log->waitFor(" dropping packet pck seq65535 seqR 1"));
  EXPECT_FALSE(responder->analyse(test::receivedFrom(withSequence(req, 2), clientEp)));
  EXPECT_TRUE(log->waitFor(" dropping packet pck seq2 seqR 1"));
  EXPECT_FALSE(responder->retransRsp);
  EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, responder->spCpState);

  // A new request with the right sequence but another TSI is not this dialogue's.
  Bytes otherClient = withSequence(req, 1);
  otherClient[3] ^= 0x01;
  EXPECT_FALSE(responder->analyse(test::receivedFrom(otherClient, clientEp)));
  EXPECT_TRUE(log->waitFor(" unexpected TSI in message: (4710.0.0) Expected: (4711.77.0)"));

  EXPECT_FALSE(deliver(withSequence(ans, 1)));
  EXPECT_TRUE(log->waitFor(" sequence number:1, expected:0"));
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, client->cpSpState);
  EXPECT_TRUE(deliver(ans));
}

TEST_F(FirstExchangeTest, PayloadsInsideCryptoDoNotCount) {
  const Bytes req = request();
  auto hidden = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, client->crypto());
  ASSERT_TRUE(hidden->insertPayload(nonce()));
  EXPECT_FALSE(deliver(craftedAnswer(req, {serverCert(), hidden})));
  EXPECT_TRUE(log->waitFor("Server Challenge Missing"));
  EXPECT_FALSE(deliver(craftedAnswer(req, {nonce()})));
  EXPECT_TRUE(log->waitFor("Server Certificate missing"));
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, client->cpSpState);

  auto forged = std::make_shared<Packet>(2, Header::CP_REQ_SP, CLIENT_PART);
  auto hiddenId = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, client->crypto());
  ASSERT_TRUE(hiddenId->insertPayload(std::make_shared<PayloadSPId>(PayloadSPId::URL, "dev1")));
  ASSERT_TRUE(forged->insertPayload(hiddenId));
  ASSERT_TRUE(forged->insertPayload(std::make_shared<PayloadCert>(test::handshakeCerts().client())));
  ASSERT_TRUE(forged->encode());
  EXPECT_FALSE(responder->analyse(test::receivedFrom(test::bytesOf(boost::make_shared<FacadeReceiver>(forged)), clientEp)));
  EXPECT_TRUE(log->waitFor("ServerPeer ID missing"));

  auto noCert = std::make_shared<Packet>(2, Header::CP_REQ_SP, CLIENT_PART);
  ASSERT_TRUE(noCert->insertPayload(std::make_shared<PayloadSPId>(PayloadSPId::URL, "dev1")));
  ASSERT_TRUE(noCert->encode());
  EXPECT_FALSE(responder->analyse(test::receivedFrom(test::bytesOf(boost::make_shared<FacadeReceiver>(noCert)), clientEp)));
  EXPECT_TRUE(log->waitFor("ClientPeer Certificate is missing"));
  EXPECT_EQ(0, responder->seqR);
  EXPECT_EQ(FacadeContextSP_CP::IDLE_co, responder->spCpState);
}

TEST_F(FirstExchangeTest, InconsistentStatesEndBothSides) {
  const Bytes req = request();
  const Bytes ans = answer(req);
  client->currentRequest.reset();
  EXPECT_FALSE(deliver(ans));
  EXPECT_TRUE(log->waitFor(" state inconsistency in context:CP_SP::AWAIT_co_CP_REQ_SP_RSP"));
  EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);

  FacadeContextSP_CP confused(SERVER_PART, 0);
  confused.currentRequest = boost::make_shared<FacadeReceiver>(nullptr);
  EXPECT_FALSE(confused.analyse(test::receivedFrom(req, clientEp)));
  EXPECT_EQ(FacadeContextSP_CP::ERROR_SP_CP, confused.spCpState);
  EXPECT_FALSE(confused.currentRequest);
  EXPECT_TRUE(log->waitFor(" state inconsistency in context:SP_CP::IDLE_co"));
}

TEST_F(FirstExchangeTest, ResponderOfServerPartZeroRefusesToAnswer) {
  // The answer packet's constructor would end the process for part 0.
  responder = boost::make_shared<FacadeContextSP_CP>(0, 0);
  responder->crypto()->localCertificate = test::handshakeCerts().server();
  EXPECT_TRUE(answer(request()).empty());
  EXPECT_TRUE(log->waitFor("Illegal server part 0 for the CP_REQ_SP answer"));
  EXPECT_EQ(FacadeContextSP_CP::IDLE_co, responder->spCpState);
}

TEST_F(FirstExchangeTest, ResponderWithoutCertificateStaysIdle) {
  responder->crypto()->localCertificate.reset();
  EXPECT_FALSE(responder->setRetransRsp());
  const Bytes req = request();
  EXPECT_TRUE(answer(req).empty());
  EXPECT_TRUE(log->waitFor("No ServerPeer certificate found in context"));
  EXPECT_EQ(FacadeContextSP_CP::IDLE_co, responder->spCpState);
  EXPECT_TRUE(responder->lastReceived);
  EXPECT_FALSE(responder->analyse(test::receivedFrom(req, clientEp)));
  EXPECT_TRUE(log->waitFor(" dropping retransmission"));
  EXPECT_FALSE(responder->setRetransRsp());
}

}  // namespace
}  // namespace trelk
