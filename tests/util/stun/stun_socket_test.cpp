#include "util/stun/stun_socket.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_utils.h"
#include "util/trelk_error.h"
#include "util/stun/stun_test_peer.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

class StunSocketTest : public StunFixture {
 protected:
  static std::shared_ptr<RetransmitableStunRequest> send(const std::shared_ptr<StunSocket>& s, const udp::endpoint& to,
                                                         const StunMessage& m, ResponseHandler h) {
    return RetransmitableStunRequest::create(s, to, m, std::move(h), std::make_shared<DefaultRetransmissionPolicy>());
  }
  // True when the next datagram `peer` sees is the marker: nothing else came before it.
  static bool nothingBeforeMarker(TestUdp& peer) {
    TestUdp marker;
    marker.send(std::vector<uint8_t>{'m'}, peer.endpoint());
    std::vector<uint8_t> bytes;
    udp::endpoint from;
    return peer.receive(bytes, from, 5000) && bytes == std::vector<uint8_t>{'m'};
  }
};

TEST_F(StunSocketTest, ThreeRequestsAnsweredInReverseOrderEachGetTheirOwn) {
  auto socket = makeSocket();
  TestUdp server;
  Recorder recorders[3];
  StunMessage requests[3] = {StunMessageBindingRequest::create(false, false),
                             StunMessageBindingRequest::create(true, false),
                             StunMessageBindingRequest::create(false, true)};
  for (int i = 0; i < 3; ++i) send(socket, server.endpoint(), requests[i], recorders[i].handler());
  std::vector<std::pair<StunMessage, udp::endpoint>> seen;
  for (int i = 0; i < 3; ++i) {
    StunMessage m;
    udp::endpoint from;
    ASSERT_TRUE(server.receiveMessage(m, from));
    seen.emplace_back(m, from);
  }
  for (int i = 2; i >= 0; --i) {
    // The CHANGE-REQUEST flags tell the requests apart; the answer's port carries them back.
    const uint8_t flags = seen[i].first.attributes.at(0).value.at(3);
    server.send(answerTo(seen[i].first, at("10.0.0.1", 1000 + flags)), seen[i].second);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(recorders[i].waitFor(1));
    const Call c = recorders[i].calls().at(0);
    ASSERT_FALSE(c.ec) << c.ec.message();
    EXPECT_EQ(&c.ec.category(), &TrelkErrorCategoryContainer::category());
    ASSERT_TRUE(c.answer);
    EXPECT_EQ(c.answer->first, server.endpoint());
    EXPECT_EQ(c.answer->second.transactionId, requests[i].transactionId);
    EXPECT_EQ(StunUtils::getMappedAddress(c.answer->second),
              at("10.0.0.1", 1000 + requests[i].attributes[0].value[3]));
  }
}

TEST_F(StunSocketTest, AnswerFromAnotherAddressCompletesWithThatSender) {
  auto socket = makeSocket();
  TestUdp server;
  TestUdp other("127.0.0.2");
  Recorder recorder;
  send(socket, server.endpoint(), StunMessageBindingRequest::create(true, true), recorder.handler());
  StunMessage m;
  udp::endpoint from;
  ASSERT_TRUE(server.receiveMessage(m, from));
  other.send(answerTo(m, from), from);
  ASSERT_TRUE(recorder.waitFor(1));
  const Call c = recorder.calls().at(0);
  ASSERT_FALSE(c.ec);
  ASSERT_TRUE(c.answer);
  EXPECT_EQ(c.answer->first, other.endpoint());
  EXPECT_EQ(c.answer->first.address(), make_address("127.0.0.2"));
}

TEST_F(StunSocketTest, RequestToOwnAddressReturnsAsItself) {
  auto socket = makeSocket();
  Recorder recorder;
  const StunMessage request = StunMessageBindingRequest::create(false, false);
  send(socket, loopbackOf(*socket), request, recorder.handler());
  ASSERT_TRUE(recorder.waitFor(1));
  const Call c = recorder.calls().at(0);
  ASSERT_FALSE(c.ec);
  ASSERT_TRUE(c.answer);
  EXPECT_EQ(c.answer->first, loopbackOf(*socket));
  EXPECT_EQ(c.answer->second.type, kBindingRequest);
  EXPECT_EQ(c.answer->second.transactionId, request.transactionId);
  EXPECT_EQ(c.answer->second.encode(), request.encode());
}

TEST_F(StunSocketTest, CancelEndsEveryPendingRequestAndRefusesLaterOnesWithoutSending) {
  auto socket = makeSocket();
  TestUdp server;
  Recorder recorders[3];
  for (auto& r : recorders) send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), r.handler());
  for (int i = 0; i < 3; ++i) {
    StunMessage m;
    udp::endpoint from;
    ASSERT_TRUE(server.receiveMessage(m, from));
  }
  socket->cancel();
  for (auto& r : recorders) {
    ASSERT_TRUE(r.waitFor(1));
    EXPECT_EQ(r.calls().at(0).ec, cancelled());
    EXPECT_FALSE(r.calls().at(0).answer);
  }
  Recorder late, direct;
  send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), late.handler());
  socket->asyncSendRequest(StunMessageBindingRequest::create(false, false), server.endpoint(), direct.handler());
  ASSERT_TRUE(late.waitFor(1));
  ASSERT_TRUE(direct.waitFor(1));
  EXPECT_EQ(late.calls().at(0).ec, cancelled());
  EXPECT_EQ(direct.calls().at(0).ec, cancelled());
  EXPECT_TRUE(nothingBeforeMarker(server));
  ASSERT_TRUE(drainSharedIo());
  for (auto& r : recorders) EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(late.count(), 1u);
}

TEST_F(StunSocketTest, CancelRequestPostsTheHandlerOnce) {
  auto socket = makeSocket();
  TestUdp server;
  Recorder recorder;
  const StunMessage request = StunMessageBindingRequest::create(false, false);
  socket->asyncSendRequest(request, server.endpoint(), recorder.handler());
  socket->cancelRequest(request.transactionId);
  socket->cancelRequest(request.transactionId);
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(recorder.calls().at(0).ec, cancelled());
  // The answer that still comes finds nothing to call.
  ASSERT_TRUE(server.answerNext());
  Recorder next;
  send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), next.handler());
  ASSERT_TRUE(server.answerNext());
  ASSERT_TRUE(next.waitFor(1));  // handled after the stale answer: the receive loop is in order
  ASSERT_TRUE(drainSharedIo());
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(StunSocketTest, RequestCancelAfterItsAnswerPostsNothing) {
  auto socket = makeSocket();
  TestUdp server;
  Recorder recorder;
  auto request = send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), recorder.handler());
  ASSERT_TRUE(server.answerNext());
  ASSERT_TRUE(recorder.waitFor(1));
  request->cancel();
  request->cancel();
  ASSERT_TRUE(drainSharedIo());
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_FALSE(recorder.calls().at(0).ec);
}

TEST_F(StunSocketTest, RequestCancelBeforeItsAnswerReportsCancelledOnce) {
  auto socket = makeSocket();
  TestUdp server;
  Recorder recorder;
  auto request = send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), recorder.handler());
  StunMessage m;
  udp::endpoint from;
  ASSERT_TRUE(server.receiveMessage(m, from));
  request->cancel();
  server.send(answerTo(m, from), from);
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(recorder.calls().at(0).ec, cancelled());
  EXPECT_TRUE(nothingBeforeMarker(server)) << "a cancelled request is not sent again";
  ASSERT_TRUE(drainSharedIo());
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(StunSocketTest, SendErrorEndsOnlyThatRequest) {
  auto socket = makeSocket();
  TestUdp server;
  Recorder failing, fine;
  send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), fine.handler());
  send(socket, at("127.0.0.1", 0), StunMessageBindingRequest::create(false, false), failing.handler());
  ASSERT_TRUE(failing.waitFor(1));
  const Call f = failing.calls().at(0);
  EXPECT_TRUE(f.ec);
  EXPECT_NE(f.ec, cancelled());
  EXPECT_NE(f.ec, timedOut());
  EXPECT_FALSE(f.answer);
  ASSERT_TRUE(server.answerNext());
  ASSERT_TRUE(fine.waitFor(1));
  EXPECT_FALSE(fine.calls().at(0).ec);
  ASSERT_TRUE(drainSharedIo());
  EXPECT_EQ(failing.count(), 1u);
}

TEST_F(StunSocketTest, TakeSocketHandsOutTheOpenSocketStillReceiving) {
  auto socket = makeSocket();
  TestUdp server;
  Recorder pending;
  send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), pending.handler());
  const udp::endpoint local = loopbackOf(*socket);
  std::unique_ptr<trelk::udp::socket> taken = socket->takeSocket();
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->is_open());
  boost::system::error_code ec;
  EXPECT_EQ(taken->local_endpoint(ec).port(), local.port());
  EXPECT_FALSE(socket->takeSocket());
  socket->localEndpoint(ec);
  EXPECT_TRUE(ec);

  ASSERT_TRUE(pending.waitFor(1));
  EXPECT_EQ(pending.calls().at(0).ec, cancelled());

  std::array<uint8_t, 64> buffer{};
  udp::endpoint sender;
  Recorder received;
  taken->async_receive_from(boost::asio::buffer(buffer), sender,
                            [h = received.handler()](const boost::system::error_code& e, size_t n) {
                              EXPECT_EQ(n, 5u);
                              h(e, boost::none);
                            });
  server.send(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}, local);
  ASSERT_TRUE(received.waitFor(1));
  EXPECT_FALSE(received.calls().at(0).ec) << received.calls().at(0).ec.message();
  EXPECT_EQ(sender, server.endpoint());

  Recorder refused;
  send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), refused.handler());
  ASSERT_TRUE(refused.waitFor(1));
  EXPECT_EQ(refused.calls().at(0).ec, cancelled());
}

TEST_F(StunSocketTest, EmptyHandlersAreRefusedWhenTheRequestIsMade) {
  trelk::test::ScopedCaptureLog log;
  auto socket = makeSocket();
  TestUdp server;
  socket->asyncSendRequest(StunMessageBindingRequest::create(false, false), server.endpoint(), ResponseHandler());
  auto request = send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), ResponseHandler());
  ASSERT_TRUE(request);
  request->cancel();
  EXPECT_TRUE(log->waitForCount("empty response handler", 2));
  EXPECT_TRUE(nothingBeforeMarker(server));
  // The socket goes on serving.
  Recorder recorder;
  send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false), recorder.handler());
  ASSERT_TRUE(server.answerNext());
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_FALSE(recorder.calls().at(0).ec);
}

TEST_F(StunSocketTest, TraceLinesNameTheTransactionAndTheSender) {
  trelk::test::ScopedCaptureLog log;
  trelk::Log::enableEnum(trelk::Log::DEFAULT, trelk::LogMask::TRACE, __FILE__, __LINE__);
  auto socket = makeSocket();
  TestUdp server;
  Recorder recorder;
  const StunMessage request = StunMessageBindingRequest::create(false, false);
  send(socket, server.endpoint(), request, recorder.handler());
  ASSERT_TRUE(server.answerNext());
  ASSERT_TRUE(recorder.waitFor(1));
  std::ostringstream id;
  id << request.transactionId;
  std::ostringstream from;
  from << server.endpoint();
  EXPECT_TRUE(log->waitFor("registering handler to transaction id " + id.str()));
  EXPECT_TRUE(log->waitFor("received stun packet length: 32"));
  EXPECT_TRUE(log->waitFor("Received a message: " + id.str() + " from ep: " + from.str()));
  EXPECT_TRUE(log->waitFor("calling handler to transactionId " + id.str()));
}

TEST_F(StunSocketTest, MissingSocketOrPolicyIsReportedAsInvalid) {
  Recorder noSocket, noPolicy;
  RetransmitableStunRequest::create(nullptr, at("127.0.0.1", 9), StunMessageBindingRequest::create(false, false),
                                    noSocket.handler(), std::make_shared<FastRetransmissionPolicy>());
  RetransmitableStunRequest::create(makeSocket(), at("127.0.0.1", 9), StunMessageBindingRequest::create(false, false),
                                    noPolicy.handler(), nullptr);
  for (Recorder* r : {&noSocket, &noPolicy}) {
    ASSERT_TRUE(r->waitFor(1));
    EXPECT_EQ(r->calls().at(0).ec, boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
  }
}

TEST_F(StunSocketTest, HandlerMayCallBackIntoItsSocketAndRequest) {
  auto socket = makeSocket();
  TestUdp server;
  Recorder inner;
  std::shared_ptr<RetransmitableStunRequest> request;
  std::mutex requestMutex;
  Recorder outer;
  auto h = outer.handler();
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    request = send(socket, server.endpoint(), StunMessageBindingRequest::create(false, false),
                   [&, h](const boost::system::error_code& ec, boost::optional<StunAnswer> a) {
                     {
                       std::lock_guard<std::mutex> lock(requestMutex);
                       request->cancel();
                     }
                     socket->cancelRequest(a->second.transactionId);
                     socket->asyncSendRequest(StunMessageBindingRequest::create(false, false), server.endpoint(),
                                              inner.handler());
                     h(ec, std::move(a));
                   });
  }
  ASSERT_TRUE(server.answerNext());
  ASSERT_TRUE(outer.waitFor(1));
  ASSERT_TRUE(server.answerNext()) << "the request made inside the handler went out";
  ASSERT_TRUE(inner.waitFor(1));
  EXPECT_FALSE(inner.calls().at(0).ec);
}

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk
