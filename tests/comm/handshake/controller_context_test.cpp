// A client, a controller and a responder context in one process, each with its own loopback
// endpoint: every packet of the client and the responder passes through the controller.
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "comm/handshake/facade_context_co_cp_sp.h"
#include "comm/handshake/facade_sender.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_verify.h"
#include "handshake_fixture.h"

namespace trelk {
namespace {

using test::Bytes;
typedef FacadeContextCO_CP_SP::State State;

// The eight bytes all differ, so a wrong byte order would show. In decimal it is
// 72623859790382856, the last number in the TSI texts below.
constexpr uint64_t CONTROLLER_PART = 0x0102030405060708ull;
constexpr size_t CONTROLLER_OFFSET = 16;
// The packet number takes two bytes, at 12 and 13, high byte first.
constexpr size_t SEQUENCE_OFFSET = 12;

// What the controller made of one packet: the bytes to send, where they go, the state after it.
struct Hop {
  // Empty when the controller dropped the packet; forClient then says nothing.
  Bytes bytes;
  bool forClient = false;
  State state = State::IDLE_cp;
};

// Changes the number and nothing else, so a test can present known bytes as an older or a newer
// packet.
Bytes withSequence(Bytes bytes, uint16_t sequence) {
  bytes.at(SEQUENCE_OFFSET) = static_cast<uint8_t>(sequence >> 8);
  bytes.at(SEQUENCE_OFFSET + 1) = static_cast<uint8_t>(sequence);
  return bytes;
}

// The tests mostly flip the last byte: the header with its number stays the same, but the packet
// is no longer a copy of the one seen before.
Bytes flipped(Bytes bytes, size_t at) {
  bytes.at(at) ^= 0x01;
  return bytes;
}

// Puts the controller between the inherited client and responder. forward gives one packet to the
// controller, respond and toClient pass the result on with the controller's endpoint as the
// source. firstExchange, connectForwarded and connected each build on the one before and leave the
// packets in members, so that a test can start at any stage and replay earlier packets.
class ControllerTest : public test::HandshakeTest {
 protected:
  ControllerTest()
      : controllerEp(boost::asio::ip::make_address("127.0.0.4"), 6000),
        thirdEp(boost::asio::ip::make_address("127.0.0.5"), 7000),
        controller(FacadeContextCO_CP_SP::create(CONTROLLER_PART)) {}

  // analyse, then factorySender on what it took; empty bytes when either gave nothing.
  Hop forward(const Bytes& bytes, const boost::asio::ip::udp::endpoint& from) {
    Hop hop;
    boost::shared_ptr<Facade> taken = controller->analyse(test::receivedFrom(bytes, from));
    if (taken) {
      hop.forClient = !hop.forClient;  // factorySender must set it either way
      hop.bytes = test::bytesOf(controller->factorySender(taken, &hop.forClient));
    }
    // Read after both calls, and also when the packet was dropped, so a test sees whether the drop
    // changed the state.
    hop.state = controller->state;
    return hop;
  }

  // The responder's owner; the request comes from the controller.
  Bytes respond(const Bytes& bytes) {
    // The responder sees the controller's endpoint as the source, never the client's.
    boost::shared_ptr<Facade> taken = responder->analyse(test::receivedFrom(bytes, controllerEp));
    if (!taken) return Bytes();
    // The owner's step has to come between the two calls, since factorySender builds the answer
    // from the crypto it leaves.
    promote(*responder->crypto());
    return test::bytesOf(responder->factorySender(taken));
  }

  boost::shared_ptr<FacadeImpl> toClient(const Bytes& bytes) {
    return client->analyse(test::receivedFrom(bytes, controllerEp));
  }

  // The client's owner accepts the basestation's certificate and builds its connect request.
  Bytes clientConnect(boost::shared_ptr<Facade> first) {
    CryptoContext& crypto = *client->crypto();
    // Skipped when nothing is waiting for acceptance. A certificate the roots reject stays
    // unconfirmed, and remoteCertificate is not set.
    if (crypto.unconfirmedCertificate && roots.verify(crypto.unconfirmedCertificate)) {
      crypto.remoteCertificate = crypto.unconfirmedCertificate;
      crypto.unconfirmedCertificate.reset();
    }
    return test::bytesOf(client->factorySender(first));
  }

  // The first exchange through the controller, up to AWAIT_cp_CP_CONN_SP_REQ.
  void firstExchange() {
    // The packets are kept in members and not in locals, because the tests repeat or alter them
    // later.
    req = request();
    ASSERT_FALSE(req.empty());
    fwdReq = forward(req, clientEp);
    ASSERT_FALSE(fwdReq.bytes.empty());
    ans = respond(fwdReq.bytes);
    ASSERT_FALSE(ans.empty());
    fwdAns = forward(ans, responderEp);
    ASSERT_FALSE(fwdAns.bytes.empty());
    ASSERT_EQ(State::AWAIT_cp_CP_CONN_SP_REQ, controller->state);
  }

  // On to AWAIT_sp_CP_CONN_SP_RSP: the client's connect request forwarded.
  void connectForwarded() {
    // An ASSERT inside a helper returns from that helper only. The checks after each step
    // therefore also catch a step that stopped early.
    firstExchange();
    boost::shared_ptr<FacadeImpl> first = toClient(fwdAns.bytes);
    ASSERT_TRUE(first);
    conn = clientConnect(first);
    ASSERT_FALSE(conn.empty());
    fwdConn = forward(conn, clientEp);
    ASSERT_FALSE(fwdConn.bytes.empty());
    ASSERT_EQ(State::AWAIT_sp_CP_CONN_SP_RSP, controller->state);
  }

  // Connected from the controller's point of view. The last answer has been forwarded but not yet
  // given to the client.
  void connected() {
    connectForwarded();
    ans2 = respond(fwdConn.bytes);
    ASSERT_FALSE(ans2.empty());
    fwdAns2 = forward(ans2, responderEp);
    ASSERT_FALSE(fwdAns2.bytes.empty());
    ASSERT_EQ(State::CONNECTED_CP_TO_SP, controller->state);
  }

  bool expectLine(const std::string& line) {
    flush();
    return log->hasNow(line);
  }

  boost::asio::ip::udp::endpoint controllerEp;
  boost::asio::ip::udp::endpoint thirdEp;
  boost::shared_ptr<FacadeContextCO_CP_SP> controller;
  // The four packets as the client and the responder made them; the Hop members below hold what
  // the controller passed on for each.
  Bytes req, ans, conn, ans2;
  Hop fwdReq, fwdAns, fwdConn, fwdAns2;
};

TEST_F(ControllerTest, TheWholeHandshakeRunsThroughTheController) {
  ASSERT_TRUE(controller);
  req = request();
  ASSERT_FALSE(req.empty());
  fwdReq = forward(req, clientEp);
  // A byte copy: only the controller part, offsets 16-23, is the controller's.
  ASSERT_EQ(req.size(), fwdReq.bytes.size());
  for (size_t i = 0; i < req.size(); ++i) {
    // The client sends zeros here because it does not know the controller yet. The expected bytes
    // run from high to low: offset 16 shifts by 56 and gives 0x01, offset 23 shifts by 0 and gives
    // 0x08.
    if (i >= CONTROLLER_OFFSET && i < CONTROLLER_OFFSET + 8) {
      EXPECT_EQ(0u, req[i]) << i;
      EXPECT_EQ(static_cast<uint8_t>(CONTROLLER_PART >> (8 * (CONTROLLER_OFFSET + 7 - i))), fwdReq.bytes[i]) << i;
    } else {
      EXPECT_EQ(req[i], fwdReq.bytes[i]) << i;
    }
  }
  EXPECT_EQ(controller->seqR, controller->seqI);
  EXPECT_EQ(0, controller->seqI);
  EXPECT_EQ(CLIENT_PART, controller->tsi.cp);
  EXPECT_EQ(ProgramVersion::CP, controller->peerVersion.kind);

  ans = respond(fwdReq.bytes);
  ASSERT_FALSE(ans.empty());
  // The responder takes the controller part from the forwarded header and puts it into its answer,
  // so the controller has nothing left to write and passes the answer on as an exact copy.
  EXPECT_EQ(CONTROLLER_PART, responder->tsi.co);
  fwdAns = forward(ans, responderEp);
  EXPECT_EQ(ans, fwdAns.bytes);
  EXPECT_EQ(1, controller->seqR);
  EXPECT_EQ(SERVER_PART, controller->tsi.sp);
  // The controller learns the server's endpoint from the source of the first answer.
  EXPECT_TRUE(controller->peerSP == Endpoint(responderEp));
  EXPECT_EQ(ProgramVersion::SP, controller->peerSPVersion.kind);

  boost::shared_ptr<FacadeImpl> first = toClient(fwdAns.bytes);
  ASSERT_TRUE(first);
  // From here on the client writes the controller part itself, which is why its connect request is
  // also forwarded byte for byte.
  EXPECT_EQ(CONTROLLER_PART, client->tsi.co);
  conn = clientConnect(first);
  ASSERT_FALSE(conn.empty());
  fwdConn = forward(conn, clientEp);
  EXPECT_EQ(conn, fwdConn.bytes);
  // The request raised seqI to 1, while seqR rises to 2 only with the server's answer.
  EXPECT_EQ(1, controller->seqI);
  EXPECT_EQ(1, controller->seqR);

  // The client's proof covers the header with the controller part: the responder accepts it.
  ans2 = respond(fwdConn.bytes);
  ASSERT_FALSE(ans2.empty());
  EXPECT_EQ(FacadeContextSP_CP::CONNECTED_TO_CP, responder->spCpState);
  fwdAns2 = forward(ans2, responderEp);
  EXPECT_EQ(ans2, fwdAns2.bytes);
  EXPECT_EQ(2, controller->seqR);

  ASSERT_TRUE(toClient(fwdAns2.bytes));
  EXPECT_EQ(FacadeContextCP_SP::CONNECTED_TO_SP, client->cpSpState);
  EXPECT_EQ(client->crypto()->secretKey.key, responder->crypto()->secretKey.key);
  // Two empty keys would also be equal, so the comparison above needs this check.
  EXPECT_FALSE(client->crypto()->secretKey.key.empty());
  EXPECT_TRUE(client->tsi == responder->tsi);
  EXPECT_TRUE(client->tsi == controller->tsi);

  // Requests go to the server and answers to the client, so the direction changes with each
  // packet.
  const std::vector<bool> directions{fwdReq.forClient, fwdAns.forClient, fwdConn.forClient, fwdAns2.forClient};
  EXPECT_EQ((std::vector<bool>{false, true, false, true}), directions);
  const std::vector<State> states{fwdReq.state, fwdAns.state, fwdConn.state, fwdAns2.state};
  EXPECT_EQ((std::vector<State>{State::AWAIT_sp_CP_REQ_SP_RSP, State::AWAIT_cp_CP_CONN_SP_REQ,
                                State::AWAIT_sp_CP_CONN_SP_RSP, State::CONNECTED_CP_TO_SP}),
            states);
  EXPECT_TRUE(expectLine(" new State: CO_CP_SP::CONNECTED_CP_TO_SP"));
  EXPECT_TRUE(log->waitFor("CO_CP_SP::AWAIT_sp_CP_CONN_SP_RSP ==> CO_CP_SP::CONNECTED_CP_TO_SP"));
}

TEST_F(ControllerTest, AnUnknownServerPeerIsRefusedWith8001) {
  req = request();
  boost::shared_ptr<Facade> taken = controller->analyse(test::receivedFrom(req, clientEp));
  ASSERT_TRUE(taken);
  // Called between analyse and factorySender. The request was taken but is not forwarded;
  // factorySender now builds an answer of its own for the client.
  controller->registerSPIdFailure();
  EXPECT_EQ(State::CONNECT_DENIED, controller->state);
  bool forClient = false;
  boost::shared_ptr<Facade> refusal = controller->factorySender(taken, &forClient);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(forClient);
  EXPECT_EQ(State::CONNECT_DENIED, controller->state);
  const Bytes refused = test::bytesOf(refusal);
  std::shared_ptr<Packet> read = test::decoded(refused);
  EXPECT_TRUE(read->isResponse());
  EXPECT_EQ(Header::CP_REQ_SP, read->type());
  // The controller signs its own refusal with its part, although no server has seen the request.
  EXPECT_EQ(CONTROLLER_PART, read->tsiCO());
  ASSERT_EQ(1u, read->countPayloads());
  uint32_t code = 0;
  // Starts at 1, so the check for 0 proves that getNotification wrote the length.
  size_t length = 1;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(read->payloads()[0]->getNotification(&code, &length, &data));
  EXPECT_EQ(0x8001u, code);
  EXPECT_EQ(0u, length);
  EXPECT_TRUE(expectLine(" new State: CO_CP_SP::CONNECT_DENIED"));

  ASSERT_TRUE(toClient(refused));
  EXPECT_EQ(FacadeContextCP_SP::ERROR_CP_SP, client->cpSpState);
  EXPECT_EQ(0x8001u, client->notifyCode);

  // The client repeats its request: the same answer again.
  Hop again = forward(req, clientEp);
  EXPECT_EQ(refused, again.bytes);
  EXPECT_TRUE(again.forClient);
  // Anything else from the client is dropped.
  Hop other = forward(flipped(req, req.size() - 1), clientEp);
  EXPECT_TRUE(other.bytes.empty());
  EXPECT_TRUE(expectLine(" retransmission received in CO_CP_SP::CONNECT_DENIED"));
  EXPECT_EQ(State::CONNECT_DENIED, controller->state);
}

TEST_F(ControllerTest, TheServersRefusalGoesToTheClientUnchangedAndEndsTheController) {
  req = request();
  fwdReq = forward(req, clientEp);
  ASSERT_FALSE(fwdReq.bytes.empty());
  // Registered before the request arrives, so the responder answers the first request with a
  // refusal. Type 2 becomes 0x8004.
  responder->accessFailure(2);
  ans = respond(fwdReq.bytes);
  ASSERT_FALSE(ans.empty());
  fwdAns = forward(ans, responderEp);
  EXPECT_EQ(ans, fwdAns.bytes);
  EXPECT_TRUE(fwdAns.forClient);
  // The refusal is still forwarded, and the controller ends with that same packet.
  EXPECT_EQ(State::ERROR_CO_CP_SP, controller->state);
  EXPECT_TRUE(expectLine(" Got connect request error 0x8004 from SP in state: CO_CP_SP::AWAIT_sp_CP_REQ_SP_RSP"));

  ASSERT_TRUE(toClient(fwdAns.bytes));
  EXPECT_EQ(0x8004u, client->notifyCode);

  log->clear();
  // One packet from each side is tried, so the line must appear exactly twice.
  EXPECT_TRUE(forward(req, clientEp).bytes.empty());
  EXPECT_TRUE(forward(ans, responderEp).bytes.empty());
  flush();
  EXPECT_EQ(2u, log->count(" can't receive packets in state ERROR"));
  boost::shared_ptr<Facade> nothing;
  // Starts as true, so the false below shows that factorySender sets the direction even when it
  // returns nothing.
  bool forClient = true;
  EXPECT_FALSE(controller->factorySender(nothing, &forClient));
  EXPECT_FALSE(forClient);
  EXPECT_TRUE(expectLine(" can't create Message to forward in state: CO_CP_SP::ERROR_CO_CP_SP"));
}

TEST_F(ControllerTest, TheServersRefusalOfTheConnectRequestEndsTheController) {
  connectForwarded();
  // Type 7 becomes 0x8009. The controller logs the same code in decimal, as 32777, and can read it
  // because the refusal is not encrypted.
  responder->accessFailure(7);
  ans2 = respond(fwdConn.bytes);
  ASSERT_FALSE(ans2.empty());
  fwdAns2 = forward(ans2, responderEp);
  EXPECT_EQ(ans2, fwdAns2.bytes);
  EXPECT_TRUE(fwdAns2.forClient);
  EXPECT_EQ(State::ERROR_CO_CP_SP, controller->state);
  EXPECT_TRUE(expectLine("  Got connect error 32777 from SP in state: CO_CP_SP::AWAIT_sp_CP_CONN_SP_RSP"));
  ASSERT_TRUE(toClient(fwdAns2.bytes));
  EXPECT_EQ(0x8009u, client->notifyCode);
}

TEST_F(ControllerTest, RepeatsOfTheClientAreAnsweredFromWhatWasStored) {
  firstExchange();
  // The client did not get the answer and repeats its CP_REQ_SP: the forwarded answer again.
  Hop again = forward(req, clientEp);
  EXPECT_EQ(ans, again.bytes);
  EXPECT_TRUE(again.forClient);
  EXPECT_EQ(State::AWAIT_cp_CP_CONN_SP_REQ, controller->state);

  // Other bytes with the same number, then a number two below.
  EXPECT_TRUE(forward(flipped(req, req.size() - 1), clientEp).bytes.empty());
  EXPECT_TRUE(expectLine(" retransmission received in CO_CP_SP::AWAIT_cp_CP_CONN_SP_REQ"));
  // The controller expects number 1 and the request had 0. Two below the expected number is -1,
  // which is 0xFFFF in 16 bits. One below counts as a possible repeat, two below is dropped at
  // once.
  EXPECT_TRUE(forward(withSequence(req, 0xFFFF), clientEp).bytes.empty());
  EXPECT_TRUE(expectLine(" drop packet received in CO_CP_SP::AWAIT_cp_CP_CONN_SP_REQ"));
  EXPECT_EQ(1, controller->seqR);

  boost::shared_ptr<FacadeImpl> first = toClient(fwdAns.bytes);
  ASSERT_TRUE(first);
  conn = clientConnect(first);
  fwdConn = forward(conn, clientEp);
  ASSERT_EQ(State::AWAIT_sp_CP_CONN_SP_RSP, controller->state);
  // The client repeats its CP_CONN_SP while the server's answer is awaited: on to the server.
  Hop resent = forward(conn, clientEp);
  EXPECT_EQ(conn, resent.bytes);
  EXPECT_FALSE(resent.forClient);
  // Anything else from the client now is dropped.
  EXPECT_TRUE(forward(req, clientEp).bytes.empty());
  EXPECT_TRUE(expectLine(" retransmission received in CO_CP_SP::AWAIT_sp_CP_CONN_SP_RSP"));

  ans2 = respond(fwdConn.bytes);
  fwdAns2 = forward(ans2, responderEp);
  ASSERT_EQ(State::CONNECTED_CP_TO_SP, controller->state);
  // Connected: a repeat of the CP_CONN_SP gets the forwarded answer again; the CP_REQ_SP is now
  // two below.
  Hop last = forward(conn, clientEp);
  EXPECT_EQ(ans2, last.bytes);
  EXPECT_TRUE(last.forClient);
  // The same kind of line was logged earlier in this test, so the log is emptied before the check.
  log->clear();
  EXPECT_TRUE(forward(req, clientEp).bytes.empty());
  EXPECT_TRUE(expectLine(" drop packet received in CO_CP_SP::CONNECTED_CP_TO_SP"));
}

TEST_F(ControllerTest, TheHostCanAskForTheLastFacadeAgain) {
  // Nothing has been sent yet, so there is nothing to repeat and neither flag may be set.
  EXPECT_FALSE(controller->setRetransRsp());
  EXPECT_FALSE(controller->setRetransReq());
  EXPECT_FALSE(controller->retransRsp);
  EXPECT_FALSE(controller->retransReq);
  firstExchange();
  boost::shared_ptr<Facade> unused;
  bool forClient = false;
  // Both calls lead to the same stored bytes. They differ in the direction: setRetransReq sends
  // them towards the server, setRetransRsp towards the client. The facade argument is null and not
  // needed.
  ASSERT_TRUE(controller->setRetransReq());
  EXPECT_EQ(fwdAns.bytes, test::bytesOf(controller->factorySender(unused, &forClient)));
  EXPECT_FALSE(forClient);
  ASSERT_TRUE(controller->setRetransRsp());
  EXPECT_EQ(fwdAns.bytes, test::bytesOf(controller->factorySender(unused, &forClient)));
  EXPECT_TRUE(forClient);
  // factorySender clears each flag when it serves it, so one request by the host gives one repeat.
  EXPECT_FALSE(controller->retransRsp);
  EXPECT_FALSE(controller->retransReq);
  EXPECT_EQ(State::AWAIT_cp_CP_CONN_SP_REQ, controller->state);
}

TEST_F(ControllerTest, PacketsWithAnotherTsiOrFromAThirdEndpointAreDropped) {
  req = request();
  fwdReq = forward(req, clientEp);
  // The client repeats its request while the server's answer is awaited: on to the server.
  Hop again = forward(req, clientEp);
  EXPECT_EQ(fwdReq.bytes, again.bytes);
  EXPECT_FALSE(again.forClient);
  ans = respond(fwdReq.bytes);
  // Before the server answered, any endpoint but the client's may be the server: the client
  // part decides.
  Bytes otherClient = ans;
  // Byte 3 is the lowest byte of the client part, so flipping its last bit turns 4711 into 4710.
  otherClient.at(3) ^= 0x01;
  EXPECT_TRUE(forward(otherClient, thirdEp).bytes.empty());
  EXPECT_TRUE(expectLine(" no match, tsiCP message: 4710 context: 4711"));
  EXPECT_EQ(State::AWAIT_sp_CP_REQ_SP_RSP, controller->state);
  fwdAns = forward(ans, responderEp);
  ASSERT_EQ(State::AWAIT_cp_CP_CONN_SP_REQ, controller->state);

  boost::shared_ptr<FacadeImpl> first = toClient(fwdAns.bytes);
  ASSERT_TRUE(first);
  conn = clientConnect(first);
  Bytes otherTsi = conn;
  // Byte 7 is the lowest byte of the server part: 77 becomes 76.
  otherTsi.at(7) ^= 0x01;  // server part
  EXPECT_TRUE(forward(otherTsi, clientEp).bytes.empty());
  EXPECT_TRUE(expectLine(" unexpected TSI in message: (4711.76.72623859790382856) Expected: (4711.77.72623859790382856)"));
  // Nobody but the two peers is heard once the answer went to the client.
  EXPECT_TRUE(forward(conn, thirdEp).bytes.empty());
  EXPECT_TRUE(expectLine(" packet neither from Client nor from Server"));
  EXPECT_EQ(State::AWAIT_cp_CP_CONN_SP_REQ, controller->state);

  fwdConn = forward(conn, clientEp);
  ASSERT_EQ(State::AWAIT_sp_CP_CONN_SP_RSP, controller->state);
  ans2 = respond(fwdConn.bytes);
  log->clear();
  Bytes otherController = ans2;
  // The lowest byte of the controller part changes from 0x08 to 0x09.
  otherController.at(CONTROLLER_OFFSET + 7) ^= 0x01;
  EXPECT_TRUE(forward(otherController, responderEp).bytes.empty());
  EXPECT_TRUE(expectLine(" unexpected TSI in message: "));
  EXPECT_TRUE(forward(ans2, thirdEp).bytes.empty());
  EXPECT_TRUE(expectLine(" packet neither from Client nor from Server"));
  EXPECT_EQ(State::AWAIT_sp_CP_CONN_SP_RSP, controller->state);
  // The drops left the number alone, so the true answer is still accepted below.
  EXPECT_EQ(1, controller->seqR);

  fwdAns2 = forward(ans2, responderEp);
  ASSERT_EQ(State::CONNECTED_CP_TO_SP, controller->state);
  // A new request once connected is refused.
  EXPECT_TRUE(forward(withSequence(conn, 2), clientEp).bytes.empty());
  EXPECT_TRUE(expectLine(" invalid packet in state: CO_CP_SP::CONNECTED_CP_TO_SP"));
}

TEST_F(ControllerTest, OnlyTheControllerSkipsWhatNeedsTheKeys) {
  connectForwarded();
  ans2 = respond(fwdConn.bytes);
  ASSERT_FALSE(ans2.empty());
  // A bad server proof: the controller cannot tell and passes it on; the client refuses it.
  const Bytes badProof = flipped(ans2, ans2.size() - 1);
  Hop forwarded = forward(badProof, responderEp);
  EXPECT_EQ(badProof, forwarded.bytes);
  EXPECT_FALSE(toClient(forwarded.bytes));
  EXPECT_TRUE(expectLine("Verification failure"));
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, client->cpSpState);
}

TEST_F(ControllerTest, AnAnswerWithoutIpxPassesTheControllerOnly) {
  connectForwarded();
  std::shared_ptr<Packet> taken = test::receivedFrom(fwdConn.bytes, controllerEp);
  // Analysed only so that the responder's crypto can seal a payload for this client. The answer
  // itself is built by hand below.
  ASSERT_TRUE(responder->analyse(taken));
  const boost::shared_ptr<CryptoContext>& crypto = responder->crypto();
  const uint8_t nonce[4] = {1, 2, 3, 4};
  // An answer whose CRYPTO payload holds a NONCE only; with a VERIFY (a proof the controller
  // cannot check) or without.
  auto build = [&](bool withVerify) {
    auto answer = std::make_shared<Packet>(2, taken, static_cast<uint32_t>(SERVER_PART));
    auto sealed = std::make_shared<PayloadCrypto>(crypto->cryptSPConnect, crypto);
    EXPECT_TRUE(sealed->insertPayload(std::make_shared<PayloadNonce>(sizeof(nonce), nonce)));
    EXPECT_TRUE(answer->insertPayload(sealed));
    if (withVerify) {
      EXPECT_TRUE(answer->insertPayload(std::make_shared<PayloadVerify>(12)));
    }
    EXPECT_TRUE(answer->encode());
    const uint8_t proof[12] = {};
    if (withVerify) {
      EXPECT_TRUE(answer->insertVerification(proof, sizeof(proof)));
    }
    return Bytes(answer->getOBuffer()->start(), answer->getOBuffer()->end());
  };

  // The form is still checked: without a top-level VERIFY nothing is forwarded.
  EXPECT_TRUE(forward(build(false), responderEp).bytes.empty());
  EXPECT_TRUE(expectLine("Client Hash missing or not acessible"));
  // The packet without a VERIFY did not move the state, so the second one can still be forwarded.
  EXPECT_EQ(State::AWAIT_sp_CP_CONN_SP_RSP, controller->state);

  const Bytes noIpx = build(true);
  Hop forwarded = forward(noIpx, responderEp);
  EXPECT_EQ(noIpx, forwarded.bytes);
  EXPECT_FALSE(toClient(forwarded.bytes));
  // The line names the missing IPX and not the proof: the client looks for the IPX first.
  EXPECT_TRUE(expectLine("Server IPX missing"));
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP, client->cpSpState);
}

TEST_F(ControllerTest, AContextWithoutAControllerPartIsRefused) {
  EXPECT_FALSE(FacadeContextCO_CP_SP::create(0));
  EXPECT_TRUE(expectLine("Illegal controller part 0 for a controller context"));
  ASSERT_TRUE(controller);
  // The forwarder flag is set on the controller's crypto alone; the client and the responder check
  // everything themselves.
  EXPECT_TRUE(controller->crypto()->forwarder);
  EXPECT_FALSE(client->crypto()->forwarder);
  EXPECT_FALSE(responder->crypto()->forwarder);

  // A host that clears the part later gets no refusal instead of a stopped process.
  boost::shared_ptr<Facade> taken = controller->analyse(test::receivedFrom(request(), clientEp));
  ASSERT_TRUE(taken);
  controller->registerSPIdFailure();
  // In CONNECT_DENIED the controller has to build a packet of its own and needs its part for that.
  // With 0 it returns null and logs the state.
  controller->tsi.co = 0;
  bool forClient = false;
  EXPECT_FALSE(controller->factorySender(taken, &forClient));
  EXPECT_TRUE(expectLine(" can't create Message to forward in state: CO_CP_SP::CONNECT_DENIED"));
}

TEST_F(ControllerTest, InconsistentStatesEndTheController) {
  // A facade already sent before the first request.
  controller->currentRequest = boost::make_shared<FacadeReceiver>(nullptr);
  EXPECT_FALSE(controller->analyse(test::receivedFrom(request(), clientEp)));
  EXPECT_EQ(State::ERROR_CO_CP_SP, controller->state);
  EXPECT_FALSE(controller->currentRequest);
  EXPECT_TRUE(expectLine(" state inconsistency in context: CO_CP_SP::IDLE_cp"));

  // A waiting state with nothing sent.
  boost::shared_ptr<FacadeContextCO_CP_SP> other = FacadeContextCO_CP_SP::create(1);
  // The opposite contradiction: this state is reached only after something was sent, but
  // currentRequest is empty. A second context is needed because the first has already ended in its
  // error state.
  other->state = State::AWAIT_cp_CP_CONN_SP_REQ;
  EXPECT_FALSE(other->analyse(test::receivedFrom(request(), clientEp)));
  EXPECT_EQ(State::ERROR_CO_CP_SP, other->state);
}

TEST_F(ControllerTest, NothingIsForwardedOnceConnected) {
  connected();
  // Handed to factorySender directly, without analyse, to show that factorySender checks the state
  // on its own.
  boost::shared_ptr<Facade> received = boost::make_shared<FacadeReceiver>(test::receivedFrom(conn, clientEp));
  bool forClient = true;
  EXPECT_FALSE(controller->factorySender(received, &forClient));
  EXPECT_FALSE(forClient);
  EXPECT_TRUE(expectLine(" illegal event in this state: CO_CP_SP::CONNECTED_CP_TO_SP"));
  EXPECT_EQ(State::CONNECTED_CP_TO_SP, controller->state);
}

TEST_F(ControllerTest, TheSenderNeedsReceivedBytesAndAConsistentState) {
  // A packet built for sending has no received bytes to copy.
  auto built = std::make_shared<Packet>(2, Header::CP_REQ_SP, 5u);
  // A failed construction is seen by the empty packet and not by an exception, so a caller has to
  // check packet before using the sender.
  FacadeSender fromBuilt(*controller, built);
  EXPECT_FALSE(fromBuilt.packet);
  EXPECT_TRUE(expectLine("Can't get packet from input"));
  EXPECT_FALSE(fromBuilt.transferPacket(nullptr));
  EXPECT_FALSE(fromBuilt.retransmitable);

  // Received bytes whose header does not decode.
  FacadeSender fromGarbage(*controller, test::receivedFrom(Bytes(10, 0xAB), clientEp));
  EXPECT_FALSE(fromGarbage.packet);

  // Something was sent already in IDLE_cp; nothing yet in a later state.
  controller->currentRequest = boost::make_shared<FacadeReceiver>(nullptr);
  log->clear();
  FacadeSender idle(*controller, test::receivedFrom(request(), clientEp));
  EXPECT_FALSE(idle.packet);
  EXPECT_TRUE(expectLine("State inconsistency in context"));
  controller->currentRequest.reset();
  // Set by hand to test the rule for later states without running an exchange: there
  // currentRequest must exist, while in IDLE_cp it must not.
  controller->state = State::AWAIT_sp_CP_REQ_SP_RSP;
  FacadeSender waiting(*controller, test::receivedFrom(request(), clientEp));
  EXPECT_FALSE(waiting.packet);
  controller->state = State::CONNECT_DENIED;
  FacadeSender denied(*controller, nullptr);
  EXPECT_FALSE(denied.packet);
}

TEST_F(ControllerTest, NamesPrintsAndStoredAnswers) {
  EXPECT_EQ("CO_CP_SP::IDLE_cp", controller->stateName());
  // 6 is the highest state with a name, and 7 the first value beyond it, which is printed as a
  // number.
  EXPECT_EQ("CO_CP_SP::ERROR_CO_CP_SP", FacadeContextCO_CP_SP::stateName(6));
  EXPECT_EQ("CO_CP_SP::unknown(7)", FacadeContextCO_CP_SP::stateName(7));
  // Nothing is stored yet. An empty buffer must not count as a copy of a missing answer.
  const IBuffer none(static_cast<const uint8_t*>(nullptr), 0);
  EXPECT_FALSE(controller->isCopyOfReceivedRsp(&none));
  EXPECT_FALSE(controller->isCopyOfReceivedRsp(nullptr));

  firstExchange();
  const IBuffer same(ans);
  const Bytes otherBytes = flipped(ans, ans.size() - 1);
  const IBuffer other(otherBytes);
  EXPECT_TRUE(controller->isCopyOfReceivedRsp(&same));
  EXPECT_FALSE(controller->isCopyOfReceivedRsp(&other));
  EXPECT_FALSE(controller->isCopyOfReceivedRsp(nullptr));

  std::ostringstream os;
  os << *controller;
  const std::string text = os.str();
  // Position 0 means that the text starts this way. The TSI lists the client part, the server part
  // and the controller part in that order.
  EXPECT_EQ(0u, text.find("Controller: FacadeContextCO_CP_SP:\n    tsi        = (4711.77.72623859790382856)\n"));
  EXPECT_NE(std::string::npos, text.find("    state      = CO_CP_SP::AWAIT_cp_CP_CONN_SP_REQ\n"));
  EXPECT_NE(std::string::npos, text.find("\n    peerSP     = " + endpointText(Endpoint(responderEp))));

  controller->state = static_cast<State>(7);
  EXPECT_EQ("CO_CP_SP::unknown(7)", controller->stateName());
  // conn is empty at this stage, so req is the packet sent. A state without a name must refuse it
  // like any packet that does not fit.
  EXPECT_FALSE(controller->analyse(test::receivedFrom(conn.empty() ? req : conn, clientEp)));
  EXPECT_TRUE(expectLine(" invalid packet in state: CO_CP_SP::unknown(7)"));
}

}  // namespace
}  // namespace trelk
