#include "comm/handshake/facade_context.h"

#include <cstring>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "comm/handshake/facade_message.h"
#include "comm/packet/payload_nonce.h"
#include "handshake_fixture.h"

namespace trelk {
namespace {

using test::Bytes;
using test::HandshakeTest;

class FacadeContextTest : public HandshakeTest {};

TEST_F(FacadeContextTest, ProtocolVersionsOfInitiatorAndResponder) {
  FacadeContextCP_SP agreeing(1, 2, false);
  EXPECT_EQ(0, agreeing.verifyProtocolVersion(2));
  EXPECT_EQ(0, agreeing.failure);

  FacadeContextCP_SP conflicting(1, 2, false);
  EXPECT_EQ(3, conflicting.verifyProtocolVersion(3));
  EXPECT_EQ(3, conflicting.protocolVersion);
  EXPECT_EQ(1, conflicting.failure);
  EXPECT_EQ(0, conflicting.verifyProtocolVersion(3));

  FacadeContextSP_CP fresh(77, 0);
  EXPECT_EQ(2, fresh.verifyProtocolVersion(1));
  EXPECT_EQ(1, fresh.proposedVersion);
  EXPECT_EQ(2, fresh.protocolVersion);
  EXPECT_EQ(0, fresh.failure);
}

TEST_F(FacadeContextTest, NotifyCodesOfAccessFailures) {
  const uint32_t expected[] = {0x8004, 0x8005, 0x8004, 0x8002, 0x8007, 0x8006, 0x8008, 0x8009, 0x800B, 0x800C, 0x800D, 0x8004};
  for (int failure = 0; failure <= 11; ++failure) {
    EXPECT_EQ(expected[failure], FacadeContext::notifyCodeOf(failure)) << failure;
  }
}

TEST_F(FacadeContextTest, StateNamesOutsideTheTable) {
  const char* names[] = {"A", "B", "C", "D", "E"};
  std::string out = "X::";
  FacadeContext::setStateName(out, 7, names, 5);
  EXPECT_EQ("X::unknown(7)", out);
  EXPECT_EQ("CP_SP::unknown(-1)", FacadeContextCP_SP::stateName(-1));
  EXPECT_EQ("SP_CP::ERROR_SP_CP", FacadeContextSP_CP::stateName(3));
}

TEST_F(FacadeContextTest, CopyOfReceivedComparesBytesAndDumpsMismatches) {
  const Bytes original = request();
  ASSERT_FALSE(original.empty());
  const IBuffer same(original);
  EXPECT_FALSE(responder->isCopyOfReceived(&same));  // nothing received yet

  responder->lastReceived = boost::make_shared<FacadeReceiver>(test::receivedFrom(original, clientEp));
  EXPECT_TRUE(responder->isCopyOfReceived(&same));
  flush();
  EXPECT_TRUE(log->absent("MISMATCH"));

  Bytes altered = original;
  altered.back() ^= 1;
  const IBuffer other(altered);
  EXPECT_FALSE(responder->isCopyOfReceived(&other));
  EXPECT_TRUE(log->waitFor("**** MISMATCH **** Original ****"));
  EXPECT_TRUE(log->waitFor("**** MISMATCH **** Retransmitted ****"));
  EXPECT_TRUE(log->waitFor("CP_REQ_SP"));

  const IBuffer shorter(original.data(), original.size() - 1);
  EXPECT_FALSE(responder->isCopyOfReceived(&shorter));
  EXPECT_TRUE(log->waitFor("**** MISMATCH **** Size mismatch **** " + std::to_string(original.size()) + " != " +
                           std::to_string(original.size() - 1)));
  EXPECT_FALSE(responder->isCopyOfReceived(nullptr));
  EXPECT_TRUE(log->waitFor("**** MISMATCH **** No retransmitted ****"));
}

TEST_F(FacadeContextTest, ReceiveCheckRefusesWrongDirectionAndSequence) {
  const Bytes req = request();
  FacadeImpl asAnswer;
  EXPECT_FALSE(asAnswer.receivePck(*client, test::receivedFrom(req, responderEp), Header::CP_REQ_SP, true, nullptr));
  EXPECT_TRUE(log->waitFor("pck->isResponse() != expectR: 0!=1"));

  responder->seqR = 1;
  FacadeImpl outOfSequence;
  EXPECT_FALSE(outOfSequence.receivePck(*responder, test::receivedFrom(req, clientEp), Header::CP_REQ_SP, false, nullptr));
  EXPECT_TRUE(log->waitFor("pck->sequence() != expSeq: 0!=1"));

  FacadeImpl wrongType;
  EXPECT_FALSE(wrongType.receivePck(*responder, test::receivedFrom(req, clientEp), Header::CP_CONN_SP, false, nullptr));
  EXPECT_TRUE(log->waitFor("pck->type() != expectType: 11!=12"));

  FacadeImpl sent;
  EXPECT_FALSE(sent.receivePck(*responder, client->currentRequest->packet, Header::CP_REQ_SP, false, nullptr));
  EXPECT_TRUE(log->waitFor("Can't get Received buffer"));
}

TEST_F(FacadeContextTest, AcceptedPacketHandsOutItsSignedPartAndIds) {
  const Bytes req = request();
  FacadeImpl taken;
  BufAccess signedPart(static_cast<const uint8_t*>(nullptr), 12);
  ASSERT_TRUE(taken.receivePck(*responder, test::receivedFrom(req, clientEp), Header::CP_REQ_SP, false, &signedPart));
  EXPECT_EQ(req.size(), signedPart.size());  // no VERIFY: nothing left out
  EXPECT_EQ(0, std::memcmp(signedPart.begin(), req.data(), req.size()));
  PayloadSPId::type_t type = PayloadSPId::MAIL;
  std::string id;
  ASSERT_TRUE(taken.getSPId(type, id));
  EXPECT_EQ(PayloadSPId::URL, type);
  EXPECT_EQ("dev1", id);
  unsigned code = 0;
  BufAccess data(static_cast<const uint8_t*>(nullptr), 0);
  EXPECT_FALSE(taken.getNotification(code, data));

  std::ostringstream plain;
  taken.print(plain);
  // Debug logging of the module is on: the facade's own line precedes the packet.
  EXPECT_EQ(0u, plain.str().find("Facade: trelk::FacadeImpl in state: \n" + std::string(80, '-') + "\n"));
  EXPECT_NE(std::string::npos, plain.str().find("CP_REQ_SP"));
  std::ostringstream empty;
  FacadeReceiver(nullptr).print(empty);
  EXPECT_EQ("FacadeReceiver: someone removed out packet", empty.str());
  std::ostringstream none;
  FacadeImpl().print(none);
  EXPECT_EQ("Facade: trelk::FacadeImpl in state:  (length(pck)=0)", none.str());
}

TEST_F(FacadeContextTest, ContextRetransmitsOnlyItsCurrentRequestThenTimesOut) {
  boost::shared_ptr<Facade> req = client->factoryCpReqSpRequest(PayloadSPId::URL, "dev1");
  ASSERT_TRUE(req);
  int interval = 0;
  EXPECT_TRUE(req->isRetransmitable(*client, interval, nullptr));
  EXPECT_GE(interval, 500);
  EXPECT_LE(interval, 624);
  boost::shared_ptr<Facade> stranger = boost::make_shared<FacadeReceiver>(nullptr);
  EXPECT_FALSE(client->retransmitAllowed(stranger));
  EXPECT_TRUE(client->retransmitAllowed(req));
  EXPECT_FALSE(client->sendAfterTimeout(stranger));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->sendAfterTimeout(req)) << i;
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, client->cpSpState);
  EXPECT_FALSE(client->sendAfterTimeout(req));
  EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);
  EXPECT_TRUE(client->currentRequest);
}

TEST_F(FacadeContextTest, MessageCopiesTheEncodedPacket) {
  boost::shared_ptr<Facade> req = client->factoryCpReqSpRequest(PayloadSPId::URL, "dev1");
  const Bytes expected = test::bytesOf(req);
  FacadeMessage message(req, AutomataId());
  ASSERT_EQ(static_cast<int>(expected.size()), message.messageBufferSize());
  boost::shared_array<unsigned char> copy = message.toBuffer();
  ASSERT_TRUE(copy);
  EXPECT_EQ(0, std::memcmp(copy.get(), expected.data(), expected.size()));
  EXPECT_NE(copy.get(), req->packet->getOBuffer()->start());

  FacadeMessage empty(nullptr, AutomataId());
  EXPECT_EQ(-1, empty.messageBufferSize());
  EXPECT_FALSE(empty.toBuffer());
  EXPECT_EQ(0u, empty.toString().find("<no facade yet> id="));
  EXPECT_TRUE(log->waitFor("Could not get buffer from facade"));
  empty.setFacade(boost::make_shared<FacadeReceiver>(nullptr));
  EXPECT_EQ(-1, empty.messageBufferSize());
}

TEST_F(FacadeContextTest, ProbeAnswer) {
  auto probe = std::make_shared<Packet>(2, Header::PROBE, 99u);
  ASSERT_TRUE(probe->encode());
  const Bytes sent = test::bytesOf(boost::make_shared<FacadeReceiver>(probe));
  boost::shared_ptr<Facade> answer = Facade::factoryProbe(test::receivedFrom(sent, clientEp));
  ASSERT_TRUE(answer);
  std::shared_ptr<Packet> read = test::decoded(test::bytesOf(answer));
  EXPECT_EQ(Header::PROBE, read->type());
  EXPECT_TRUE(read->isResponse());
  EXPECT_EQ(99u, read->tsiCP());
  // A CP_REQ_SP answer needs a controller part that a probe answer does not have.
  EXPECT_FALSE(Facade::factoryProbe(test::receivedFrom(request(), clientEp)));
}

TEST_F(FacadeContextTest, StunServerOfTheContext) {
  struct Case {
    const char* text;
    const char* address;
    unsigned short port;
  };
  for (const Case& c : {Case{"192.0.2.1", "192.0.2.1", 3478}, Case{"192.0.2.1:", "192.0.2.1", 3478},
                        Case{"192.0.2.1:70000", "192.0.2.1", 3478}, Case{"192.0.2.1:12ab", "192.0.2.1", 12},
                        Case{"stun.example.com", "0.0.0.0", 0}}) {
    client->stunServer(c.text);
    EXPECT_EQ(c.address, client->stunServerEndpoint.address().to_string()) << c.text;
    EXPECT_EQ(c.port, client->stunServerEndpoint.port()) << c.text;
  }
  EXPECT_TRUE(log->waitFor("Illegal STUN server stun.example.com"));
}

TEST_F(FacadeContextTest, ConnectContextDefaultsAndPrint) {
  PeerCapability cap;
  ASSERT_TRUE(client->getPeerCapabilities(cap));
  EXPECT_EQ(0x3u, cap.bits());
  EXPECT_EQ(0x3u, cap.mask());
  EXPECT_FALSE(client->useAsyncPeer());
  client->setOtherPeerEnableMicroFB();
  client->setOtherPeerAllowHandshakeU();
  EXPECT_EQ(0x603u, client->peerCapabilities.bits());
  std::ostringstream os;
  os << *client;
  EXPECT_EQ(0u, os.str().find("ClientPeer: FacadeContextCP_SP:\n    tsi        = (4711.0.0)\n"));
  EXPECT_NE(std::string::npos, os.str().find("    state      = CP_SP::IDLE\n"));
  EXPECT_NE(std::string::npos, os.str().find("    other_end  = private= 0.0.0.0:0  global= 0.0.0.0:0"));
}

}  // namespace
}  // namespace trelk
