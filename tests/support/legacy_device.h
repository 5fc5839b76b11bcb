#pragma once
// A legacy LAN device on 127.0.0.1 for tests: a UDP socket that records every request and lets
// the test's script answer it, from its own port or from a second one. Runs on one thread that
// polls with a short timeout, so it stops within a bounded time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <atomic>
#include <boost/asio/ip/udp.hpp>

namespace trelk {
namespace test {

class LegacyDevice {
 public:
  typedef std::vector<uint8_t> Bytes;
  typedef std::chrono::steady_clock Clock;

  struct Request {
    Bytes bytes;
    Clock::time_point at;
    uint32_t sequence() const;  // bytes 4-7, little-endian; 0 when shorter
    Bytes body() const;         // from byte 12
  };
  struct Reply {
    Bytes bytes;
    bool fromOtherPort = false;
  };
  // Gets each request and its index (from 0); returns what to send back, in order.
  typedef std::function<std::vector<Reply>(const Request& request, size_t index)> Script;

  // A reply datagram: flags and sequence little-endian, four zero bytes, the body.
  static Bytes reply(uint32_t flags, uint32_t sequence, const Bytes& body = Bytes());
  // Answers every request with flags 0 and the request's own body, echoed.
  static Script echo();
  // Sends nothing.
  static Script silent();

  explicit LegacyDevice(Script script);
  ~LegacyDevice();
  LegacyDevice(const LegacyDevice&) = delete;
  LegacyDevice& operator=(const LegacyDevice&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const;
  std::vector<Request> requests() const;
  size_t requestCount() const;
  // Sends raw bytes to the last sender (or to `to`) from the device's own port.
  void sendTo(const boost::asio::ip::udp::endpoint& to, const Bytes& bytes);

 private:
  void run();
  static int openSocket(uint16_t& port);

  Script script_;
  int fd_ = -1;
  int otherFd_ = -1;
  uint16_t port_ = 0;
  uint16_t otherPort_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace test
}  // namespace trelk
