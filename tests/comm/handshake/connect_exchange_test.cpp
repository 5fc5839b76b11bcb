// The connect exchange between a client and a responder context, then the data phase on the
// key material both derived.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include <gtest/gtest.h>

#include "comm/handshake/crypto_helper.h"
#include "comm/handshake/handshake_proof.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/handshake/handshake_capability.h"
#include "comm/packet/payload_verify.h"
#include "crypto/keyed_hash.h"
#include "handshake_fixture.h"
#include "support/failing_random.h"
#include "support/run_program.h"
#include "util/syslog_adapter.h"

namespace trelk {
namespace {

using test::Bytes;
using test::HandshakeTest;
typedef CryptoContext C;

// A connect test goes in two steps. connectRequest runs the first exchange with the inherited
// request, answer and deliver, accepts the certificate and returns the client's connect request as
// bytes. connectAnswer hands such bytes to the responder and returns its answer, which deliver
// takes back to the client. The contexts move on with each step, so a test that needs a second run
// takes new ones from freshConnect.
class ConnectExchangeTest : public HandshakeTest {
 protected:
  // Both sides have to agree on the mode, and the tests set it before the first request is built,
  // so the whole handshake runs in it.
  void nullMode() {
    client->crypto()->setHandshakeMode(true);
    responder->crypto()->setHandshakeMode(true);
  }

  // The first exchange, with the client's owner accepting the basestation's certificate; the
  // connect request built on it.
  Bytes connectRequest() {
    const Bytes ans = answer(request());
    firstAnswer = deliver(ans);
    // Empty bytes stand for a failed step. Callers check for them before they use the request.
    if (!firstAnswer) return Bytes();
    C& crypto = *client->crypto();
    // Only a certificate the roots accept moves to remoteCertificate. Without that move
    // factorySender builds no request, as CertificateMissingBuildsNoRequest shows.
    if (crypto.unconfirmedCertificate && roots.verify(crypto.unconfirmedCertificate)) {
      crypto.remoteCertificate = crypto.unconfirmedCertificate;
      crypto.unconfirmedCertificate.reset();
    }
    return test::bytesOf(client->factorySender(firstAnswer));
  }

  // Runs the responder's two calls in their order: analyse checks the request and applies it,
  // factorySender builds the answer from what analyse returned. A refused request gives empty
  // bytes, and the reason is then found in the log.
  Bytes connectAnswer(const Bytes& req) {
    boost::shared_ptr<Facade> taken = responder->analyse(test::receivedFrom(req, clientEp));
    if (!taken) return Bytes();
    return test::bytesOf(responder->factorySender(taken));
  }

  // hasNow looks only at the lines already there, so the log is flushed first. The result is
  // returned and not asserted, because some tests expect that a line is absent.
  bool expectLine(const std::string& line) {
    flush();
    return log->hasNow(line);
  }

  // Fresh contexts with the connect request built and kept in pendingRequest.
  void freshConnect() {
    // Both contexts are replaced together, since the numbers, codes and key material of one only
    // fit the other from the same exchange. The request goes into a member and not into a return
    // value because ASSERT macros need a void function.
    responder = boost::make_shared<FacadeContextSP_CP>(SERVER_PART, 0);
    responder->crypto()->localCertificate = test::handshakeCerts().server();
    client = boost::make_shared<FacadeContextCP_SP>(CLIENT_PART, 2, false);
    client->crypto()->localCertificate = test::handshakeCerts().client();
    pendingRequest = connectRequest();
    ASSERT_FALSE(pendingRequest.empty());
  }

  // An answer to the pending request made by hand from the sealed payloads (a list per CRYPTO
  // payload), with a server proof computed as the responder would.
  Bytes provenAnswer(const std::vector<std::vector<std::shared_ptr<Payload>>>& sealed) {
    // The responder really analyses the pending request, so that its crypto holds the codes and
    // the secret key the client expects. Only its factorySender is bypassed. EXPECT is used
    // throughout because the method returns a value.
    std::shared_ptr<Packet> req = test::receivedFrom(pendingRequest, clientEp);
    EXPECT_TRUE(responder->analyse(req));
    const C::Ptr& crypto = responder->crypto();
    auto answer = std::make_shared<Packet>(2, req, static_cast<uint32_t>(SERVER_PART));
    // One CRYPTO payload is made per inner list, in the order given: {{a, b}} seals both in one
    // payload, {{a}, {b}} makes two payloads with one each.
    for (const auto& inner : sealed) {
      auto payload = std::make_shared<PayloadCrypto>(crypto->cryptSPConnect, crypto);
      for (const auto& p : inner) EXPECT_TRUE(payload->insertPayload(p));
      EXPECT_TRUE(answer->insertPayload(payload));
    }
    KeyedHash hash("test", crypto->hashCode, crypto->secretKey, 0, 0);
    // The VERIFY payload reserves hash.size() bytes and must be in place before encode, so that
    // the encoded buffer already has its final length and ends with the space for the proof.
    EXPECT_TRUE(answer->insertPayload(std::make_shared<PayloadVerify>(hash.size())));
    EXPECT_TRUE(answer->encode());
    // The order of the input is part of the proof: first what makeSPhash adds, with the exact
    // bytes of the request, then the answer, then the label. Any other order gives a hash the
    // client rejects.
    EXPECT_TRUE(handshake::makeSPhash(hash, *responder, true, pendingRequest.data(), pendingRequest.size()));
    OBufferOwner* out = answer->getOBuffer();
    // The last hash.size() bytes are the space for the proof itself and stay out of the hash.
    hash.append(out->start(), out->size() - hash.size());
    hash.complete(handshake::serverLabel());
    EXPECT_TRUE(answer->insertVerification(hash));
    // Copied after insertVerification, so the bytes returned contain the finished proof.
    return Bytes(out->start(), out->end());
  }

  // What the client took from the first exchange. factorySender needs it to build the connect
  // request, and the marker test reads the responder's challenge from it.
  boost::shared_ptr<Facade> firstAnswer;
  // Kept as the exact bytes sent, because provenAnswer has to hash the same bytes the client will
  // hash.
  Bytes pendingRequest;
};

// Works on its own copy, so a test can still deliver the true packet afterwards. One bit changes
// and the length stays. An offset past the end throws instead of writing elsewhere.
Bytes flipped(Bytes bytes, size_t at) {
  bytes.at(at) ^= 0x01;
  return bytes;
}

// Finds the first occurrence. A miss fails the test and returns the size of the bytes, which
// flipped then rejects by throwing.
size_t offsetOf(const Bytes& bytes, const uint8_t* needle, size_t n) {
  auto it = std::search(bytes.begin(), bytes.end(), needle, needle + n);
  EXPECT_NE(bytes.end(), it);
  return static_cast<size_t>(it - bytes.begin());
}

TEST_F(ConnectExchangeTest, RsaConnectDerivesOneKeyAndCarriesTheGateways) {
  // Set on the responder only. The client has to learn the code in the exchange, which shows below
  // when it holds a key of 96 bytes and not 72.
  responder->setMicroCryptoCode(C::CRYPT_W_AES_CBC_HMAC_SHA256);
  responder->gateway = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.9"), 4433);
  responder->gwwsUrl = "wss://127.0.0.9:4434/gw";
  responder->this_end = IPXdata();
  // Travels with the connect request and must come out in the responder's own basestationAuth
  // after analyse.
  client->basestationAuth.insert({"k", "v"});

  const Bytes req = connectRequest();
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, client->cpSpState);
  // The client's number stays at 1 while the answer is awaited and becomes 2 once the answer is
  // accepted. The responder is already at 2 when it has answered.
  EXPECT_EQ(1, client->seqI);
  // A shared pointer of its own keeps the packet readable, as currentRequest is cleared when the
  // answer arrives.
  std::shared_ptr<Packet> sent = client->currentRequest->packet;
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> ipx = sent->getPayload(Payload::IPX, container, 0);
  // The container is required too: the addresses must sit inside another payload and not at the
  // top level.
  ASSERT_TRUE(ipx && container);
  EXPECT_EQ(81u, ipx->length());
  std::shared_ptr<Payload> auth = sent->getPayload(Payload::BASESTATION_AUTH, container, 0);
  ASSERT_TRUE(auth);
  EXPECT_EQ(12u, sent->verificationLength());

  const Bytes ans = connectAnswer(req);
  ASSERT_FALSE(ans.empty());
  // The responder counts as connected as soon as it has built its answer, before the client has
  // seen it.
  EXPECT_EQ(FacadeContextSP_CP::CONNECTED_TO_CP, responder->spCpState);
  EXPECT_EQ(2, responder->seqR);
  ASSERT_EQ(1u, responder->basestationAuth.size());
  EXPECT_EQ("v", responder->basestationAuth.begin()->second);

  ASSERT_TRUE(deliver(ans));
  EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->cpSpState);
  EXPECT_EQ(2, client->seqI);
  EXPECT_FALSE(client->currentRequest);

  const SecretKey& a = client->crypto()->secretKey;
  const SecretKey& b = responder->crypto()->secretKey;
  EXPECT_EQ(96u, a.key.size());
  EXPECT_EQ(a.key, b.key);
  // What one side holds as this_end must arrive as the other side's other_end: the client's
  // addresses with the request, the responder's with the answer.
  EXPECT_EQ(client->this_end.Private(), responder->other_end.Private());
  EXPECT_EQ(responder->this_end.Global(), client->other_end.Global());
  EXPECT_EQ(responder->gateway, client->gateway);
  EXPECT_EQ(responder->gwConnId(), client->gwConnId());
  EXPECT_EQ(responder->gwwsUrl, client->gwwsUrl);

  // The data phase on both ends of the same material.
  ASSERT_TRUE(client->crypto()->initSharedKey(true));
  // The two ends pass opposite flags over equal key material, true for the client and false for
  // the responder.
  ASSERT_TRUE(responder->crypto()->initSharedKey(false));
  auto mine = CryptoHelper::createStdHelper(client);
  auto theirs = CryptoHelper::createStdHelper(responder);
  const std::string ping = "ping";
  // Pass 0 sends from the client to the responder, pass 1 the other way round.
  for (int way = 0; way < 2; ++way) {
    CryptoHelper& from = way == 0 ? *mine : *theirs;
    CryptoHelper& to = way == 0 ? *theirs : *mine;
    auto packet = from.encryptPacket(reinterpret_cast<const uint8_t*>(ping.data()), ping.size(), 5);
    ASSERT_TRUE(packet);
    // The wire bytes are copied out so that each decryption below starts from a newly received
    // packet.
    const Bytes wire(packet->getOBuffer()->start(), packet->getOBuffer()->end());
    auto in = test::receivedFrom(wire, clientEp);
    ASSERT_TRUE(to.decryptOne(in)) << way;
    auto crypto = in->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    ASSERT_TRUE(crypto && crypto->getData());
    EXPECT_EQ(ping, std::string(crypto->getData()->begin(), crypto->getData()->end()));
    // The sender must fail on its own packet: what one end encrypts, only the other end opens.
    EXPECT_FALSE(from.decryptOne(test::receivedFrom(wire, clientEp)));
  }
}

// The same exchange with no micro code set on the responder. The key has 72 bytes here against 96
// with AES-CBC and HMAC-SHA256, so its length follows from the code agreed on.
TEST_F(ConnectExchangeTest, WithoutMicroCodeTheMaterialIs72Bytes) {
  const Bytes ans = connectAnswer(connectRequest());
  ASSERT_TRUE(deliver(ans));
  EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->cpSpState);
  EXPECT_EQ(72u, client->crypto()->secretKey.key.size());
  EXPECT_EQ(client->crypto()->secretKey.key, responder->crypto()->secretKey.key);
}

TEST_F(ConnectExchangeTest, NullModeConnectsWithTheNullCodes) {
  nullMode();
  const Bytes req = connectRequest();
  ASSERT_FALSE(req.empty());
  // The request is decoded again from its bytes, so the codes checked are those on the wire and
  // not those the client has in memory.
  std::shared_ptr<Packet> read = test::decoded(req);
  // Starts at a code that is not expected, so the first check cannot pass on a value that getCode
  // left untouched.
  C::code_t code = C::SIGN_W_PRIVATE_PKCS1;
  ASSERT_TRUE(read->payloads()[0]->getCode(&code));
  EXPECT_EQ(C::CRYPT_W_NULL, code);
  ASSERT_TRUE(read->payloads()[1]->getCode(&code));
  EXPECT_EQ(C::SIGN_W_NULL, code);
  // The null proof takes 4 bytes; the RSA connect above has 12.
  EXPECT_EQ(4u, client->currentRequest->packet->verificationLength());
  ASSERT_TRUE(deliver(connectAnswer(req)));
  EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->cpSpState);
  EXPECT_EQ(FacadeContextSP_CP::CONNECTED_TO_CP, responder->spCpState);
}

TEST_F(ConnectExchangeTest, ProtocolVersionOneDropsTheVersionBlockOnBothSides) {
  firstAnswer = deliver(answer(request()));
  ASSERT_TRUE(firstAnswer);
  // Accepts the certificate directly, without asking the roots, since this test is only about the
  // version.
  client->crypto()->remoteCertificate = client->crypto()->unconfirmedCertificate;
  // Lowered after the first exchange and on both sides, so that the connect request and its answer
  // are the packets that use version 1.
  client->protocolVersion = 1;
  responder->protocolVersion = 1;
  // With the block in the proof this would no longer match.
  responder->peerVersion = ProgramVersion(ProgramVersion::CO);
  const Bytes req = test::bytesOf(client->factorySender(firstAnswer));
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(1, test::decoded(req)->version());
  const Bytes ans = connectAnswer(req);
  ASSERT_FALSE(ans.empty());
  ASSERT_TRUE(deliver(ans));
  EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->cpSpState);

  // At version 2 the same change is caught.
  freshConnect();
  // The client computed its proof with its own kind, CP. With CO in the responder's copy the two
  // hashes differ, and at version 2 the request is refused.
  responder->peerVersion = ProgramVersion(ProgramVersion::CO);
  EXPECT_TRUE(connectAnswer(pendingRequest).empty());
  EXPECT_TRUE(expectLine("Client Hash verification failed"));
}

// Tampered requests: the responder refuses each with its line and stays waiting.
TEST_F(ConnectExchangeTest, TamperedRequestsAreRefusedWithTheirLine) {
  // One way to spoil a good request. The null flag decides whether the run uses null mode, tamper
  // gets the true bytes and returns the altered ones, and line is the text the responder must log.
  struct Case {
    const char* name;
    bool null;
    std::function<Bytes(const Bytes&)> tamper;
    const char* line;
  };
  const uint8_t* prefix = handshake::CHALLENGE_PREFIX.data();
  const size_t prefixLength = handshake::CHALLENGE_PREFIX.size();
  // The marker and the challenge are altered in null mode because there they can be found in the
  // bytes, and the proof does not catch the change first. An offset of 3 lies inside the marker;
  // prefixLength + 6 lies behind it, in the challenge that follows. The lambdas hold references to
  // prefix and prefixLength, which live until the test ends.
  const std::vector<Case> cases = {
      {"client proof", false, [](const Bytes& b) { return flipped(b, b.size() - 1); }, "Client Hash verification failed"},
      {"marker", true, [&](const Bytes& b) { return flipped(b, offsetOf(b, prefix, prefixLength) + 3); },
       "Client marker is illegal"},
      {"challenge", true, [&](const Bytes& b) { return flipped(b, offsetOf(b, prefix, prefixLength) + prefixLength + 6); },
       "Challenge mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New contexts for each case, because the client has already sent its connect request in the
    // case before.
    responder = boost::make_shared<FacadeContextSP_CP>(SERVER_PART, 0);
    responder->crypto()->localCertificate = test::handshakeCerts().server();
    client = boost::make_shared<FacadeContextCP_SP>(CLIENT_PART, 2, false);
    client->crypto()->localCertificate = test::handshakeCerts().client();
    if (c.null) nullMode();
    const Bytes req = connectRequest();
    ASSERT_FALSE(req.empty());
    // Cleared after the good part of the run, so a matching line can only come from the altered
    // request.
    log->clear();
    EXPECT_TRUE(connectAnswer(c.tamper(req)).empty());
    EXPECT_TRUE(expectLine(c.line));
    EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, responder->spCpState);
    // A refused request must not use up the number: state and seqR stay as they were before it.
    EXPECT_EQ(1, responder->seqR);
  }
}

TEST_F(ConnectExchangeTest, RequestSealedWithAnotherCodeIsRefused) {
  firstAnswer = deliver(answer(request()));
  ASSERT_TRUE(firstAnswer);
  client->crypto()->remoteCertificate = client->crypto()->unconfirmedCertificate;
  // Changed after the first exchange, so the client seals with a code the responder does not hold.
  // In the line below 22 is the responder's code and 38 the one the request came with.
  client->crypto()->cryptSPConnect = C::CRYPT_W_PUBLIC_OAEP;
  const Bytes req = test::bytesOf(client->factorySender(firstAnswer));
  ASSERT_FALSE(req.empty());
  EXPECT_TRUE(connectAnswer(req).empty());
  EXPECT_TRUE(expectLine("Encryption algorithm doesn't match, expect: 22, get: 38"));
  EXPECT_EQ(FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ, responder->spCpState);
}

TEST_F(ConnectExchangeTest, RefusalInTheClearAppliesNothingElse) {
  const Bytes req = connectRequest();
  ASSERT_FALSE(req.empty());
  // Built as an answer to the client's real request, so it belongs to this exchange, but with
  // neither a CRYPTO payload nor a proof.
  auto refusal = std::make_shared<Packet>(2, test::receivedFrom(req, clientEp), static_cast<uint32_t>(SERVER_PART));
  ASSERT_TRUE(refusal->insertPayload(std::make_shared<PayloadNotify>(PayloadNotify::ERROR_UNKNOWN_MICRO, 0, nullptr)));
  const boost::asio::ip::tcp::endpoint relay(boost::asio::ip::make_address("127.0.0.9"), 4433);
  GatewayConnectionId id;
  id.generateId();
  ASSERT_TRUE(refusal->insertPayload(std::make_shared<PayloadGW>(relay, 0, id)));
  SyslogConfig syslog;
  syslog.host = "127.0.0.1";
  ASSERT_TRUE(refusal->insertPayload(std::make_shared<PayloadSyslogConfig>(syslog)));
  ASSERT_TRUE(refusal->encode());
  // deliver succeeds although the connect fails: the client accepts the refusal as a packet and
  // goes to its error state. Of the three payloads only the notification may have an effect,
  // giving code 0x8007, while the gateway and the syslog settings are ignored.
  ASSERT_TRUE(deliver(test::bytesOf(boost::make_shared<FacadeReceiver>(refusal))));
  EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);
  EXPECT_EQ(0x8007u, client->notifyCode);
  EXPECT_NE(relay, client->gateway);
  EXPECT_FALSE(expectLine("Syslog config payload"));
}

// With every log bit of every module on, no line holds 8 bytes of the key material in a row,
// raw or in hex.
TEST_F(ConnectExchangeTest, NoLogLineHoldsKeyMaterial) {
  // Switched on before the first request, so that the lines written while the keys are made are
  // searched as well.
  Log::enableString("*.all", __FILE__, __LINE__);
  responder->setMicroCryptoCode(C::CRYPT_W_AES_CBC_HMAC_SHA256);
  const Bytes req = connectRequest();
  ASSERT_FALSE(req.empty());
  // Copied while the exchange is still pending, so the client's initial bytes are searched for in
  // addition to the final key.
  const Bytes half(client->crypto()->secretKey.initKey(),
                   client->crypto()->secretKey.initKey() + client->crypto()->secretKey.initSize());
  ASSERT_TRUE(deliver(connectAnswer(req)));
  ASSERT_TRUE(client->crypto()->initSharedKey(true));
  ASSERT_TRUE(responder->crypto()->initSharedKey(false));
  auto mine = CryptoHelper::createStdHelper(client);
  auto theirs = CryptoHelper::createStdHelper(responder);
  const uint8_t data[] = {1, 2, 3, 4};
  // One packet goes through the data phase too, so that encryption and decryption add their lines
  // to the log.
  auto packet = mine->encryptPacket(data, sizeof(data), 5);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(theirs->decryptOne(test::receivedFrom(
      Bytes(packet->getOBuffer()->start(), packet->getOBuffer()->end()), clientEp)));
  flush();

  // Writes n bytes as hex with gap between them and none at the ends: 0A FF with "%02x" and a
  // space gives "0a ff". Two digits and the terminator fill the buffer of three.
  auto hex = [](const uint8_t* p, size_t n, const char* format, const char* gap) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(two, sizeof(two), format, p[i]);
      if (i > 0) out += gap;
      out += two;
    }
    return out;
  };
  std::vector<std::string> windows;
  const Bytes material = client->crypto()->secretKey.key;
  for (const Bytes* secret : {&half, &material}) {
    ASSERT_GE(secret->size(), 8u);
    // Takes a window at each offset, in five forms each. A key of 96 bytes gives 89 offsets and so
    // 445 strings. Writing i + 8 on the left avoids a subtraction from an unsigned size.
    for (size_t i = 0; i + 8 <= secret->size(); ++i) {
      const uint8_t* w = secret->data() + i;
      // The length is passed explicitly because the raw bytes may contain a zero, which would
      // otherwise end the string.
      windows.emplace_back(reinterpret_cast<const char*>(w), 8);
      windows.push_back(hex(w, 8, "%02x", ""));
      windows.push_back(hex(w, 8, "%02x", " "));
      windows.push_back(hex(w, 8, "%02X", ""));
      windows.push_back(hex(w, 8, "%02X", " "));
    }
  }
  const auto lines = log->lines();
  // Shows that the logging was really on. With an empty log the search below would pass without
  // testing anything.
  ASSERT_GT(lines.size(), 50u);
  for (const auto& line : lines) {
    for (const std::string& w : windows) {
      ASSERT_EQ(std::string::npos, line.text.find(w)) << line.text;
    }
  }
}

// High digit first and no separators, the form bytes.fromhex reads: 0x5A becomes "5a".
std::string hexOf(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Most significant byte first: 0x01020304 is appended as 01 02 03 04. The shift is a signed int so
// that the loop can end at -8.
void putU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

TEST_F(ConnectExchangeTest, WebsocketGatewayIdWinsOverTheRelayOne) {
  freshConnect();
  GatewayConnectionId relayId, wsId;
  relayId.generateId();
  wsId.generateId();
  const boost::asio::ip::tcp::endpoint relay(boost::asio::ip::make_address("127.0.0.9"), 4433);
  // All three payloads share one CRYPTO payload. The relay address and the websocket URL are both
  // kept, but there is one connection id, and the client logs the difference when the two ids
  // disagree.
  const Bytes ans = provenAnswer({{std::make_shared<PayloadIPX>(IPXdata(), nullptr, 0),
                                   std::make_shared<PayloadGW>(relay, 0, relayId),
                                   std::make_shared<PayloadGWWS>("wss://127.0.0.9/ws", 0, wsId)}});
  ASSERT_TRUE(deliver(ans));
  EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->cpSpState);
  EXPECT_EQ(relay, client->gateway);
  EXPECT_EQ("wss://127.0.0.9/ws", client->gwwsUrl);
  EXPECT_EQ(wsId, client->gwConnId());
  EXPECT_TRUE(expectLine(" != "));
}

TEST_F(ConnectExchangeTest, ServerIpxInASecondSealedPayloadIsRefused) {
  freshConnect();
  GatewayConnectionId id;
  id.generateId();
  const boost::asio::ip::tcp::endpoint relay(boost::asio::ip::make_address("127.0.0.9"), 4433);
  // The proof is valid and both payloads are present. Only the place of the IPX, in the second
  // CRYPTO payload, makes the client refuse.
  const Bytes ans = provenAnswer({{std::make_shared<PayloadGW>(relay, 0, id)},
                                  {std::make_shared<PayloadIPX>(IPXdata(), nullptr, 0)}});
  EXPECT_FALSE(deliver(ans));
  EXPECT_TRUE(expectLine("Server IPX missing"));
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, client->cpSpState);
}

// A syslog listener on loopback: true once a datagram arrived within the wait.
class SyslogListener {
 public:
  // Port 0 lets the system pick a free port, which port() then reports for the settings.
  SyslogListener() : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Without this receive_from would block, and received could not keep to its deadline.
    socket_.non_blocking(true);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  bool received(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[2048];
    boost::asio::ip::udp::endpoint from;
    while (std::chrono::steady_clock::now() < end) {
      // Writes a new line in each round, about every 20 ms, so there is something to forward once
      // the settings apply and one lost datagram does not matter.
      TLOG_ERROR << "syslog probe line";
      boost::system::error_code ec;
      // With nothing waiting, receive_from sets ec and does not throw, and the loop goes on.
      if (socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec) > 0 && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  // Declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

TEST_F(ConnectExchangeTest, SyslogSettingsApplyOnlyFromAVerifiedAnswer) {
  SyslogListener listener;
  SyslogConfig settings;
  settings.host = "127.0.0.1";
  settings.port = listener.port();
  // The settings apply beyond the contexts, so they are switched off on each way out of the test,
  // also when an ASSERT returns early. Declared after the listener, the guard runs while the
  // socket is still open.
  struct Off {
    ~Off() {
      SyslogConfig none;
      none.enabled = false;
      (void)updateSyslogSettings(none);
    }
  } off;

  const Bytes req = connectRequest();
  ASSERT_FALSE(req.empty());
  auto refusal = std::make_shared<Packet>(2, test::receivedFrom(req, clientEp), static_cast<uint32_t>(SERVER_PART));
  ASSERT_TRUE(refusal->insertPayload(std::make_shared<PayloadNotify>(PayloadNotify::ERROR, 0, nullptr)));
  ASSERT_TRUE(refusal->insertPayload(std::make_shared<PayloadSyslogConfig>(settings)));
  ASSERT_TRUE(refusal->encode());
  ASSERT_TRUE(deliver(test::bytesOf(boost::make_shared<FacadeReceiver>(refusal))));
  // This wait always runs its full 300 ms when the settings were rightly ignored. The later one
  // ends with the first datagram, so its limit can be longer.
  EXPECT_FALSE(listener.received(300));

  // The refusal left the client in its error state, so the verified answer needs new contexts.
  freshConnect();
  responder->syslogConfig = settings;
  ASSERT_TRUE(deliver(connectAnswer(pendingRequest)));
  EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->cpSpState);
  EXPECT_TRUE(listener.received(2000));
}

// python's hmac recomputes the client proof from the items as laid out on the wire.
TEST_F(ConnectExchangeTest, PythonRecomputesTheClientProof) {
  if (test::runProgram({"python3", "-c", "import hmac"}) != 0) GTEST_SKIP() << "python3 not available";
  const Bytes req = connectRequest();
  ASSERT_FALSE(req.empty());
  // The message follows the order of the client's hash: both certificates with the client's first,
  // version block, capability block, request, label.
  Bytes message = test::handshakeCerts().client()->getDER();
  const Bytes server = test::handshakeCerts().server()->getDER();
  message.insert(message.end(), server.begin(), server.end());
  const ProgramVersion own(ProgramVersion::CP);
  // The version block has 9 bytes: one for the kind and four each for major and minor. The
  // capability block below has the same shape.
  message.push_back(static_cast<uint8_t>(own.kind));
  putU32(message, own.version.major);
  putU32(message, own.version.minor);
  // Built from the client's own settings, so that type, bits and mask equal those the client put
  // into its proof.
  const PeerCapability cap = createCapability(client->asyncDialogue, client->p2pEncryption, true, 0, false, 0);
  message.push_back(cap.type());
  putU32(message, cap.bits());
  putU32(message, cap.mask());
  // The last 12 bytes are the proof and cannot be part of its own input.
  message.insert(message.end(), req.begin(), req.end() - 12);
  message.insert(message.end(), handshake::CLIENT_LABEL.begin(), handshake::CLIENT_LABEL.end());
  const Bytes proof(req.end() - 12, req.end());
  EXPECT_EQ(72u, client->crypto()->secretKey.key.size());
  // The three hex strings arrive as argv 1 to 3. The script computes HMAC-SHA1, cuts the digest
  // from 20 to 12 bytes and exits with 0 only if that equals the proof.
  EXPECT_EQ(0, test::runProgram({"python3", "-c",
                                 "import hmac, hashlib, sys\n"
                                 "k, m, p = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
                                 "sys.exit(0 if hmac.new(k, m, hashlib.sha1).digest()[:12] == p else 1)",
                                 hexOf(client->crypto()->secretKey.key), hexOf(message), hexOf(proof)}));
}

// A null-mode request made by hand with a marker of the given bytes.
TEST_F(ConnectExchangeTest, MarkerOfAnotherLengthIsIllegal) {
  nullMode();
  // Brings both contexts to the connect step. The request itself is dropped and the responder
  // never sees it.
  ASSERT_FALSE(connectRequest().empty());
  std::shared_ptr<Payload> container;
  size_t n = 0;
  const uint8_t* challenge = nullptr;
  // getNonce hands out a pointer and a length, so firstAnswer must stay alive while the loop uses
  // the challenge.
  ASSERT_TRUE(firstAnswer->packet->getPayload(Payload::NONCE, container, 0)->getNonce(&n, &challenge));
  const C::Ptr& crypto = client->crypto();
  // One byte below and one above the true length of 40. The short marker is a correct beginning
  // and the long one has a correct beginning, so comparing the common part alone would accept
  // both.
  for (size_t length : {size_t(39), size_t(41)}) {
    SCOPED_TRACE(length);
    auto req = std::make_shared<Packet>(2, Header::CP_CONN_SP, client->tsi, 1, 0);
    const Bytes half(64, 0x5A);
    auto sealed = std::make_shared<PayloadCrypto>(crypto->cryptSPConnect, crypto);
    ASSERT_TRUE(sealed->insertPayload(std::make_shared<PayloadIPX>(IPXdata(), half.data(), half.size())));
    ASSERT_TRUE(req->insertPayload(sealed));
    auto signedPart = std::make_shared<PayloadCrypto>(crypto->signSPConnect, crypto);
    // The limit of 40 keeps the copy within the prefix. For 41 the 40 bytes are copied and one 'x'
    // is added; for 39 nothing is added.
    const Bytes marker(handshake::CHALLENGE_PREFIX.begin(), handshake::CHALLENGE_PREFIX.begin() + std::min<size_t>(length, 40));
    Bytes padded = marker;
    padded.resize(length, 'x');
    ASSERT_TRUE(signedPart->insertPayload(std::make_shared<PayloadNonce>(padded.size(), padded.data())));
    // The challenge is the real one, which leaves the marker as the reason for the refusal.
    ASSERT_TRUE(signedPart->insertPayload(std::make_shared<PayloadNonce>(n, challenge)));
    ASSERT_TRUE(req->insertPayload(signedPart));
    ASSERT_TRUE(req->insertPayload(std::make_shared<PayloadVerify>(4)));
    ASSERT_TRUE(req->encode());
    const uint8_t zeros[4] = {};
    ASSERT_TRUE(req->insertVerification(zeros, sizeof(zeros)));
    log->clear();
    EXPECT_TRUE(connectAnswer(test::bytesOf(boost::make_shared<FacadeReceiver>(req))).empty());
    EXPECT_TRUE(expectLine("Client marker is illegal"));
    // Still 1, so the same responder can judge the second length in the next pass.
    EXPECT_EQ(1, responder->seqR);
  }
}

TEST_F(ConnectExchangeTest, AlteredServerProofIsIgnoredAndTheTrueAnswerConnects) {
  const Bytes ans = connectAnswer(connectRequest());
  ASSERT_FALSE(ans.empty());
  log->clear();
  // An answer with a wrong proof must not end the handshake. The client keeps waiting, and the
  // unaltered answer is accepted right after it.
  EXPECT_FALSE(deliver(flipped(ans, ans.size() - 1)));
  EXPECT_TRUE(expectLine("Verification failure"));
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, client->cpSpState);
  ASSERT_TRUE(deliver(ans));
  EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->cpSpState);
}

TEST_F(ConnectExchangeTest, ClientAccessFailureSendsNothing) {
  const Bytes ans = answer(request());
  firstAnswer = deliver(ans);
  ASSERT_TRUE(firstAnswer);
  // Registered after the answer was taken and before the request is built. Type 3 becomes 0x8002
  // on the client.
  client->accessFailure(3);
  EXPECT_FALSE(client->factorySender(firstAnswer));
  EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);
  EXPECT_EQ(0x8002u, client->notifyCode);
}

TEST_F(ConnectExchangeTest, ResponderFailureIsARefusalInTheClear) {
  const Bytes req = connectRequest();
  boost::shared_ptr<Facade> taken = responder->analyse(test::receivedFrom(req, clientEp));
  ASSERT_TRUE(taken);
  // The request was already accepted when the owner reports the failure. Type 3 is not one the
  // responder expects, so it logs the type and sends the general code 0x8000.
  responder->accessFailure(3);
  const Bytes ans = test::bytesOf(responder->factorySender(taken));
  ASSERT_FALSE(ans.empty());
  EXPECT_TRUE(expectLine("Unexpected accessfailure type: 3"));
  EXPECT_EQ(FacadeContextSP_CP::ERROR_SP_CP, responder->spCpState);
  ASSERT_TRUE(deliver(ans));
  EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);
  EXPECT_EQ(0x8000u, client->notifyCode);
}

TEST_F(ConnectExchangeTest, FailingGeneratorBuildsNoRequest) {
  firstAnswer = deliver(answer(request()));
  ASSERT_TRUE(firstAnswer);
  client->crypto()->remoteCertificate = client->crypto()->unconfirmedCertificate;
  {
    // Limited to this block: the first exchange ran with the normal generator, and only the
    // building of the connect request meets the failing one.
    test::ScopedFailingRandom failing;
    EXPECT_FALSE(client->factorySender(firstAnswer));
  }
  EXPECT_TRUE(expectLine(" can't create Request in state:"));
  // A failed attempt must not leave initial key bytes behind in the context.
  EXPECT_FALSE(client->crypto()->secretKey.initKey());
}

TEST_F(ConnectExchangeTest, CertificateMissingBuildsNoRequest) {
  // Even with the null codes the client needs the accepted certificate, because it is an input of
  // the proof.
  nullMode();
  const Bytes ans = answer(request());
  firstAnswer = deliver(ans);
  ASSERT_TRUE(firstAnswer);
  // The owner never accepted the basestation's certificate.
  EXPECT_FALSE(client->factorySender(firstAnswer));
  EXPECT_TRUE(expectLine("certificate missing for the proof"));
}

}  // namespace
}  // namespace trelk
