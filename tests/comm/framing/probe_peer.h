#pragma once
// The far side of a hole punching in tests: a plain UDP socket on 127.0.0.1 that captures the
// probes a rendezvous sends and forges the ones it receives, and a recorder of the handler.
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_nonce.h"
#include "framework/net/udp_socket.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// A probe as a peer sends it: U_CONNECT, version 2, TSI (0, id, 0), the EPs in order and, when
// asked, the 4-byte NONCE of step 2.
inline std::vector<uint8_t> probeBytes(uint32_t id, uint16_t seq, const std::vector<UdpEndpoint>& eps,
                                       bool nonce = false) {
  Packet packet(2, Header::U_CONNECT, TSI{0, id, 0}, seq, 0);
  for (const UdpEndpoint& e : eps) EXPECT_TRUE(packet.insertPayload(std::make_shared<PayloadEP>(e)));
  if (nonce) {
    const uint8_t interval[4] = {0, 0, 0x13, 0x88};
    EXPECT_TRUE(packet.insertPayload(std::make_shared<PayloadNonce>(4, interval)));
  }
  EXPECT_TRUE(packet.encode());
  return packet.getOBuffer()->toVector();
}

// What a received probe says; valid false when the bytes are no valid packet.
struct Probe {
  bool valid = false;
  uint8_t type = 0;
  uint32_t id = 0;
  uint16_t seq = 0;
  std::vector<UdpEndpoint> eps;
};

inline Probe parseProbe(std::vector<uint8_t> bytes) {
  Probe probe;
  std::shared_ptr<Packet> p = Packet::create(gsl::span<uint8_t>(bytes.data(), bytes.size()));
  if (!p->readPayloads() || !p->isValid()) return probe;
  probe.valid = true;
  probe.type = p->type();
  probe.id = p->tsiSP();
  probe.seq = p->sequence();
  std::shared_ptr<Payload> container;
  for (int i = 0;; ++i) {
    std::shared_ptr<Payload> ep = p->getPayload(Payload::EP, container, i);
    UdpEndpoint e;
    if (!ep || !ep->getEP(&e)) break;
    probe.eps.push_back(e);
  }
  return probe;
}

struct ProbePeer {
  boost::asio::io_service io;
  boost::asio::ip::udp::socket socket{io, loopback(0)};

  UdpEndpoint endpoint() const { return socket.local_endpoint(); }

  // The next datagram within `ms`; false when none came.
  bool receive(std::vector<uint8_t>& bytes, UdpEndpoint& from, int ms) {
    pollfd fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, ms) != 1) return false;
    bytes.assign(2048, 0);
    boost::system::error_code ec;
    const size_t n = socket.receive_from(boost::asio::buffer(bytes), from, 0, ec);
    if (ec) return false;
    bytes.resize(n);
    return true;
  }
  // The next probe within `ms` (valid false when none came).
  Probe receiveProbe(UdpEndpoint& from, int ms) {
    std::vector<uint8_t> bytes;
    if (!receive(bytes, from, ms)) return Probe();
    return parseProbe(bytes);
  }
  void send(const std::vector<uint8_t>& bytes, const UdpEndpoint& to) {
    socket.send_to(boost::asio::buffer(bytes), to);
  }
};

// An IPv4 trelk socket on the pool bound to an ephemeral port, as the STUN client hands it over.
inline std::shared_ptr<udp::socket> boundSocket() {
  auto s = std::make_shared<udp::socket>(TrelkIoServiceSingleton::instance());
  boost::system::error_code ec;
  s->open_ipv4(ec);
  EXPECT_FALSE(ec);
  s->bind_port(0, ec);
  EXPECT_FALSE(ec);
  return s;
}

inline uint16_t portOf(const std::shared_ptr<udp::socket>& s) {
  boost::system::error_code ec;
  return s->local_endpoint(ec).port();
}

// Records every call of a completion handler with its time.
class Outcomes {
 public:
  typedef std::chrono::steady_clock Clock;

  Outcomes() : start_(Clock::now()) {}

  std::function<void(const boost::system::error_code&)> handler(std::function<void()> inHandler = {}) {
    return [this, inHandler](const boost::system::error_code& ec) {
      if (inHandler) inHandler();
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(ec);
      times_.push_back(Clock::now());
      cond_.notify_all();
    };
  }
  void restart() { start_ = Clock::now(); }
  // True once n calls were made, waiting at most ms.
  bool waitFor(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return results_.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
  }
  boost::system::error_code result(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.at(i);
  }
  // Milliseconds from the start to the i-th call.
  long long afterMs(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(times_.at(i) - start_).count();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<boost::system::error_code> results_;
  std::vector<Clock::time_point> times_;
  Clock::time_point start_;
};

}  // namespace test
}  // namespace trelk
