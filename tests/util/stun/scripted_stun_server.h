#pragma once
// A STUN responder the test scripts: it listens on the endpoints it is given, records every
// request, and lets a rule decide what is answered, from which of its sockets and when. The
// default rule answers as a classic STUN server: from the socket the change flags ask for, with
// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS of the sender and CHANGED-ADDRESS of its last socket.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include "util/stun/stun_message.h"
#include "util/stun/stun_test_peer.h"

namespace trelk {
namespace stun {
namespace test {

// An address attribute (MAPPED-ADDRESS, CHANGED-ADDRESS, OTHER-ADDRESS) of an IPv4 endpoint.
inline StunAttribute addressAttribute(uint16_t type, const udp::endpoint& ep) {
  const auto v4 = ep.address().to_v4().to_bytes();
  return StunAttribute{type,
                       {0, 1, static_cast<uint8_t>(ep.port() >> 8), static_cast<uint8_t>(ep.port()), v4[0], v4[1],
                        v4[2], v4[3]}};
}

// XOR-MAPPED-ADDRESS of an IPv4 endpoint, keyed by the cookie of `message`.
inline StunAttribute xorAddressAttribute(const udp::endpoint& ep, const StunMessage& message) {
  const uint32_t cookie = message.cookie;
  const uint16_t port = ep.port() ^ static_cast<uint16_t>(cookie >> 16);
  const uint32_t address = ep.address().to_v4().to_uint() ^ cookie;
  return StunAttribute{attr::XOR_MAPPED_ADDRESS,
                       {0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                        static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                        static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)}};
}

// A Binding Success Response to `request` with the attributes given.
inline StunMessage bindingAnswer(const StunMessage& request, boost::optional<udp::endpoint> mapped,
                                 boost::optional<udp::endpoint> xorMapped, boost::optional<udp::endpoint> changed) {
  StunMessage answer;
  answer.type = kBindingSuccessResponse;
  answer.transactionId = request.transactionId;
  if (mapped) answer.attributes.push_back(addressAttribute(attr::MAPPED_ADDRESS, *mapped));
  if (xorMapped) answer.attributes.push_back(xorAddressAttribute(*xorMapped, answer));
  if (changed) answer.attributes.push_back(addressAttribute(attr::CHANGED_ADDRESS, *changed));
  return answer;
}

// The CHANGE-REQUEST flags of a request (0x02 port, 0x04 address); 0 without the attribute.
inline uint32_t changeFlags(const StunMessage& m) {
  const boost::optional<StunAttribute> a = m.findAttribute(attr::CHANGE_REQUEST);
  if (!a || a->value.size() < 4) return 0;
  return a->value[3];
}

class ScriptedStunServer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    size_t socket;  // index of the endpoint it arrived at
    udp::endpoint from;
    StunMessage message;
    uint32_t flags;
    Clock::time_point when;
  };
  using Rule = std::function<void(const Request&, ScriptedStunServer&)>;

  // Binds one socket per endpoint (port 0: an ephemeral one). The default rule needs four:
  // primary, primary address with the other port, other address with the primary port, both
  // other.
  explicit ScriptedStunServer(const std::vector<udp::endpoint>& binds) {
    for (const udp::endpoint& b : binds) {
      sockets_.push_back(std::make_unique<udp::socket>(io_));
      sockets_.back()->open(udp::v4());
      sockets_.back()->bind(b);
    }
  }
  ~ScriptedStunServer() { stop(); }

  void start(Rule rule = Rule()) {
    rule_ = rule ? rule : [](const Request& r, ScriptedStunServer& s) { s.answerClassic(r); };
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  udp::endpoint endpoint(size_t i) const { return sockets_.at(i)->local_endpoint(); }

  // Sends now or `delayMs` later, from socket `from`.
  void send(size_t from, const StunMessage& m, const udp::endpoint& to, int delayMs = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(Pending{Clock::now() + std::chrono::milliseconds(delayMs), from, m.encode(), to});
  }

  // The socket the change flags of `r` ask for, relative to the one it arrived at.
  size_t classicSocket(const Request& r) const {
    if (sockets_.size() < 4) return r.socket;
    return ((r.socket & 2) ^ ((r.flags & 0x04) ? 2 : 0)) | ((r.socket & 1) ^ ((r.flags & 0x02) ? 1 : 0));
  }
  // The classic answer from there, the sender as mapped endpoint, the last socket as changed one.
  void answerClassic(const Request& r, int delayMs = 0) {
    send(classicSocket(r), bindingAnswer(r.message, r.from, r.from, endpoint(sockets_.size() - 1)), r.from, delayMs);
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  bool waitForRequests(size_t n, int ms = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
  }

 private:
  struct Pending {
    Clock::time_point at;
    size_t from;
    std::vector<uint8_t> bytes;
    udp::endpoint to;
  };

  void run() {
    std::vector<pollfd> fds;
    for (auto& s : sockets_) fds.push_back(pollfd{s->native_handle(), POLLIN, 0});
    std::vector<uint8_t> buffer(2048);
    while (!stop_) {
      flushDue();
      for (auto& f : fds) f.revents = 0;
      if (::poll(fds.data(), fds.size(), 2) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        udp::endpoint from;
        boost::system::error_code ec;
        const size_t n = sockets_[i]->receive_from(boost::asio::buffer(buffer), from, 0, ec);
        if (ec) continue;
        Request r{i, from, StunMessage(), 0, Clock::now()};
        if (!r.message.decode(buffer.data(), n)) continue;
        r.flags = changeFlags(r.message);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(r);
          cond_.notify_all();
        }
        rule_(r, *this);
      }
    }
  }

  void flushDue() {
    std::vector<Pending> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Clock::time_point now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->at <= now) {
          due.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const Pending& p : due) {
      boost::system::error_code ec;
      sockets_.at(p.from)->send_to(boost::asio::buffer(p.bytes), p.to, 0, ec);
    }
  }

  boost::asio::io_service io_;
  std::vector<std::unique_ptr<udp::socket>> sockets_;
  Rule rule_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<Request> requests_;
  std::vector<Pending> pending_;
};

// Four loopback endpoints on ephemeral ports: 127.0.0.1 and 127.0.0.2, each with two ports.
// The ports of the two addresses are made equal so the classic rule's endpoints line up.
inline std::vector<udp::endpoint> loopbackQuad() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    boost::asio::io_service io;
    udp::socket a(io, at("127.0.0.1", 0)), b(io, at("127.0.0.1", 0));
    const uint16_t p = a.local_endpoint().port(), o = b.local_endpoint().port();
    boost::system::error_code ec1, ec2;
    udp::socket c(io), d(io);
    c.open(udp::v4());
    d.open(udp::v4());
    c.bind(at("127.0.0.2", p), ec1);
    d.bind(at("127.0.0.2", o), ec2);
    if (!ec1 && !ec2) return {at("127.0.0.1", p), at("127.0.0.1", o), at("127.0.0.2", p), at("127.0.0.2", o)};
  }
  return {};
}

}  // namespace test
}  // namespace stun
}  // namespace trelk
