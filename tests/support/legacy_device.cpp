/*
 * Plays a UDP device on loopback: its thread receives each datagram, stores it with its arrival
 * time, asks the script for answers and sends them to the sender. Replies start with a 12-byte
 * header of three little-endian words, the sequence in the second, followed by the body; requests
 * are read by the same layout. The request list is shared with the test's thread under mutex_,
 * while the script runs without that lock.
 */
#include "support/legacy_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trelk {
namespace test {

namespace {
void putLe32(LegacyDevice::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

sockaddr_in toSockaddr(const boost::asio::ip::udp::endpoint& e) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  addr.sin_port = htons(e.port());
  return addr;
}
}  // namespace

// The casts come before the shifts because a byte promotes to int, where a value of 128 or more
// shifted by 24 would not fit.
uint32_t LegacyDevice::Request::sequence() const {
  if (bytes.size() < 8) return 0;
  return static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
         static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
}

// Exactly 12 bytes give an empty body, 15 bytes give the last three.
LegacyDevice::Bytes LegacyDevice::Request::body() const {
  return bytes.size() < 12 ? Bytes() : Bytes(bytes.begin() + 12, bytes.end());
}

LegacyDevice::Bytes LegacyDevice::reply(uint32_t flags, uint32_t sequence, const Bytes& body) {
  Bytes out;
  putLe32(out, flags);
  putLe32(out, sequence);
  putLe32(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

LegacyDevice::Script LegacyDevice::echo() {
  return [](const Request& r, size_t) { return std::vector<Reply>{{reply(0, r.sequence(), r.body())}}; };
}

LegacyDevice::Script LegacyDevice::silent() {
  return [](const Request&, size_t) { return std::vector<Reply>(); };
}

int LegacyDevice::openSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system choose a free port; getsockname then tells which
  // it chose.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  return fd;
}

LegacyDevice::LegacyDevice(Script script) : script_(std::move(script)) {
  fd_ = openSocket(port_);
  otherFd_ = openSocket(otherPort_);
  thread_ = std::thread([this] { run(); });
}

LegacyDevice::~LegacyDevice() {
  // The sockets are closed only after the join, since the thread may still be using them.
  stop_ = true;
  thread_.join();
  ::close(fd_);
  ::close(otherFd_);
}

boost::asio::ip::udp::endpoint LegacyDevice::endpoint() const {
  return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port_);
}

std::vector<LegacyDevice::Request> LegacyDevice::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LegacyDevice::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void LegacyDevice::sendTo(const boost::asio::ip::udp::endpoint& to, const Bytes& bytes) {
  const sockaddr_in addr = toSockaddr(to);
  (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

void LegacyDevice::run() {
  // A longer datagram is cut to this size.
  std::vector<uint8_t> buffer(2048);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    Request request{Bytes(buffer.begin(), buffer.begin() + n), Clock::now()};
    size_t index;
    {
      // Recorded before the script runs, so a test that has received an answer also finds its
      // request in the list. The lock ends with this block, so the script may call requestCount().
      std::lock_guard<std::mutex> lock(mutex_);
      index = requests_.size();
      requests_.push_back(request);
    }
    for (const Reply& r : script_(request, index)) {
      (void)::sendto(r.fromOtherPort ? otherFd_ : fd_, r.bytes.data(), r.bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&from), len);
    }
  }
}

}  // namespace test
}  // namespace trelk
