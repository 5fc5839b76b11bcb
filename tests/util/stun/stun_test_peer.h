#pragma once
// Test ends for the STUN socket tests: a plain UDP socket with bounded receives, a recorder of
// handler calls, answers built from requests, and a drain of the shared io service.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "support/call_recorder.h"
#include "support/configuration_access.h"
#include "support/shared_io_drain.h"
#include "util/stun/stun_message.h"
#include "util/stun/stun_response_handler.h"
#include "util/stun/stun_socket.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {
namespace test {

using trelk::test::drainSharedIo;
using trelk::test::drainSharedIoOnce;

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

inline udp::endpoint at(const char* address, uint16_t port) { return udp::endpoint(make_address(address), port); }

// A blocking UDP socket of the test, bound to `address` on `port` (0: an ephemeral one).
class TestUdp {
 public:
  explicit TestUdp(const char* address = "127.0.0.1", uint16_t port = 0) : socket_(io_) {
    socket_.open(udp::v4());
    socket_.bind(at(address, port));
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // One datagram, waiting at most `ms`; false when none came.
  bool receive(std::vector<uint8_t>& bytes, udp::endpoint& sender, int ms) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    bytes.resize(65536);
    const size_t n = socket_.receive_from(boost::asio::buffer(bytes), sender);
    bytes.resize(n);
    return true;
  }
  // A request decoded, waiting at most `ms`.
  bool receiveMessage(StunMessage& message, udp::endpoint& sender, int ms = 5000) {
    std::vector<uint8_t> bytes;
    if (!receive(bytes, sender, ms)) return false;
    message = StunMessage();
    return message.decode(bytes);
  }
  void send(const std::vector<uint8_t>& bytes, const udp::endpoint& to) { socket_.send_to(boost::asio::buffer(bytes), to); }
  void send(const StunMessage& message, const udp::endpoint& to) { send(message.encode(), to); }
  // Receives one request and sends its sender a Binding Response (answerTo below).
  bool answerNext(int ms = 5000);

 private:
  boost::asio::io_service io_;
  udp::socket socket_;
};

// A Binding Response to `request` carrying MAPPED-ADDRESS `mapped`.
inline StunMessage answerTo(const StunMessage& request, const udp::endpoint& mapped) {
  StunMessage answer;
  answer.type = kBindingSuccessResponse;
  answer.transactionId = request.transactionId;
  const auto v4 = mapped.address().to_v4().to_bytes();
  answer.attributes.push_back(StunAttribute{attr::MAPPED_ADDRESS,
                                            {0, 1, static_cast<uint8_t>(mapped.port() >> 8),
                                             static_cast<uint8_t>(mapped.port()), v4[0], v4[1], v4[2], v4[3]}});
  return answer;
}

inline bool TestUdp::answerNext(int ms) {
  StunMessage m;
  udp::endpoint from;
  if (!receiveMessage(m, from, ms)) return false;
  send(answerTo(m, from), from);
  return true;
}

struct Call {
  boost::system::error_code ec;
  boost::optional<StunAnswer> answer;
  Clock::time_point when;
};

// Records every call of the handlers it hands out.
class Recorder : public trelk::test::CallRecorder<Call> {
 public:
  ResponseHandler handler() {
    return [this](const boost::system::error_code& ec, boost::optional<StunAnswer> answer) {
      record(Call{ec, std::move(answer), Clock::now()});
    };
  }
  bool waitFor(size_t n, int ms = 5000) { return CallRecorder<Call>::waitFor(n, ms); }
};

inline boost::system::error_code cancelled() {
  return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}
inline boost::system::error_code timedOut() {
  return boost::system::errc::make_error_code(boost::system::errc::timed_out);
}

// 127.0.0.1 with the STUN socket's port.
inline udp::endpoint loopbackOf(const StunSocket& s) {
  boost::system::error_code ec;
  const udp::endpoint local = s.localEndpoint(ec);
  EXPECT_FALSE(ec) << ec.message();
  return udp::endpoint(make_address("127.0.0.1"), local.port());
}

// Sockets made through makeSocket() are cancelled at the end (their receive loop holds them
// otherwise) and every handler still posted runs before the test's recorders go away.
class StunFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& s : sockets_) s->cancel();
    EXPECT_TRUE(drainSharedIo());
  }
  std::shared_ptr<StunSocket> makeSocket() {
    sockets_.push_back(StunSocket::create());
    return sockets_.back();
  }

  trelk::test::ScopedConfigurationLocated located_;  // the shared pool reads its size
  std::vector<std::shared_ptr<StunSocket>> sockets_;
};

}  // namespace test
}  // namespace stun
}  // namespace trelk
