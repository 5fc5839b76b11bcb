#pragma once
// The UDP plumbing one local connect shares between its two kinds: a socket towards the
// discovered device, a strand that serialises every completion, the resend timer (on the clock
// it is given) and the receive buffer. Socket and strand live on the shared pool without holding a
// share of it: the handlers that keep this object alive run on that pool's workers, and a pool
// must not be freed by its own worker. Not thread-safe by itself: the owner calls it from its
// strand (or before any operation is started).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <gsl/span>

#include "comm/packet/packet.h"
#include "crypto/crypto_context.h"
#include "framework/net/udp_socket.h"
#include "util/clock.h"

namespace trelk {

class LocalUdpExchange {
 public:
  typedef boost::asio::strand<boost::asio::io_context::executor_type> strand_t;
  typedef std::function<void(const boost::system::error_code&)> done_t;
  // A datagram of the device, or the error that ended receiving.
  typedef std::function<void(const boost::system::error_code&, gsl::span<uint8_t>)> received_t;
  // Of a longer datagram only this much is read.
  static constexpr size_t RECEIVE_SIZE = 1500;

  LocalUdpExchange(const boost::asio::ip::udp::endpoint& device,
                   std::shared_ptr<Clock> clock = realClock());
  ~LocalUdpExchange();
  LocalUdpExchange(const LocalUdpExchange&) = delete;
  LocalUdpExchange& operator=(const LocalUdpExchange&) = delete;

  // Opens the socket dual-stack and binds it to an ephemeral port. Failures are not reported
  // here: after a failed open the first send or receive fails with its error.
  void open();

  strand_t& strand() { return strand_; }
  const std::shared_ptr<udp::socket>& socket() const { return socket_; }

  // Sends the bytes to the device; done(error) runs on the strand. The bytes stay alive until
  // then. The handler must hold its owner.
  void send(std::shared_ptr<std::vector<uint8_t>> bytes, done_t done);
  // Encodes the packet (with a context, the integrity tail too) and sends it as send() does;
  // false, with an error line and nothing sent, when it cannot be encoded.
  bool sendPacket(Packet& packet, const boost::shared_ptr<CryptoContext>& context, done_t done);
  // One receive. Datagrams from any other sender than the device are dropped and the receive
  // goes on; handler(error or success, the bytes) runs on the strand.
  void receive(received_t handler);
  // Arms the timer to expire `after` from now on the clock; handler(success) on the strand. A
  // cancelled wait's handler never runs.
  void wait(std::chrono::milliseconds after, done_t handler);
  // Cancels the timer's wait only.
  void cancelTimer();
  // Cancels the timer's wait and the socket's pending operations; the socket stays open.
  void cancel();

 private:
  strand_t strand_;
  std::shared_ptr<udp::socket> socket_;
  const std::unique_ptr<Timer> timer_;
  boost::asio::ip::udp::endpoint device_;
  std::array<uint8_t, RECEIVE_SIZE> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
};

}  // namespace trelk
