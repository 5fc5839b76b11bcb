#pragma once
// The two datagrams of LAN discovery: the request a search broadcasts and the answer a device
// sends back. Pure functions: no sockets, no logs, no locks.
//
// Request (big-endian):
//   offset size
//   0      4    1
//   4      4    0
//   8      4    0
//   12     n+1  searched id, then a zero byte ("*": every device); at most 255 id bytes
//
// Answer (big-endian):
//   offset size
//   0      4    0x00800001
//   4      4    0
//   8      4    not interpreted
//   12     4    device's IPv4 address; 0: use the answer's sender address and port
//   16     2    device's UDP port (only with a non-zero address)
//   18     1    peer type: 1 MicroDevice, 2 ServerPeer, 3 GSP, others kept as they are
//   19     m+1  device id, then a zero byte
//   20+m   ...  info entries: key byte, value text, zero byte
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "comm/local_connection/local_discovered_peer.h"

namespace trelk {
namespace discovery {

constexpr size_t kMaxIdLength = 255;
constexpr size_t kMinAnswerSize = 20;
constexpr size_t kMaxDatagramSize = 1500;
constexpr uint32_t kRequestMagic = 0x00000001;
constexpr uint32_t kAnswerMagic = 0x00800001;
// The id that asks every device to answer.
extern const char* const kAllDevices;

// The request for `id`, cut to its first kMaxIdLength bytes: 13 to 268 bytes.
std::vector<uint8_t> buildRequest(const std::string& id);

enum class AnswerVerdict {
  kAccepted,
  kTooShort,       // fewer than kMinAnswerSize bytes
  kInvalidHeader,  // bytes 0-3 not kAnswerMagic or bytes 4-7 not zero
  kNoId,           // the device id has no terminating zero
  kOtherDevice,    // a one-id search and the device id differs
};
const char* verdictName(AnswerVerdict verdict);

// Reads one answer of `size` bytes that came from `sender` to a socket bound to `local`.
// `searched` is the search's id; kAllDevices accepts every device id, any other id only that id
// byte for byte. On kAccepted `peer` holds the device; a last info entry without its zero is
// dropped and a key given twice keeps its last value. Otherwise `peer` is unspecified.
// `deviceId` receives the answer's device id whenever it could be read (for the log).
AnswerVerdict readAnswer(const uint8_t* data, size_t size, const boost::asio::ip::udp::endpoint& sender,
                         const boost::asio::ip::address& local, const std::string& searched,
                         LocalDiscoveredPeer& peer, std::string& deviceId);

// "MicroDevice", "ServerPeer", "GSP", else "0x" and the value in lower-case hexadecimal.
std::string peerTypeText(uint8_t type);

}  // namespace discovery
}  // namespace trelk
