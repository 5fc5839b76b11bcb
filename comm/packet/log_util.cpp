#include "comm/packet/log_util.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>

#include <gsl/span>

#include "comm/packet/packet.h"
#include "util/buffer.h"

// The transports' trace settings ("default.trace", "default.trffc") choose these lines, so this
// file keeps the default module.

namespace trelk {
namespace {

const char* const SENT = " ---> ";
const char* const RECEIVED = " <--- ";

bool enabled(LogMask::log_t level) {
  const LogMask* record = trelk_log_handle.handle();
  return record != nullptr && record->enabled(level);
}

void write(const Packet& packet, const std::string& sides, bool important) {
  std::ostringstream line;
  line << PacketHdrPH(packet, false) << sides;
  if (enabled(LogMask::TRFFC)) {
    TLOG(LogMask::TRFFC) << line.str() << '\n' << PacketPH(packet);
  } else if (important) {
    TLOG_INFO << line.str();
  } else {
    TLOG_TRACE << line.str();
  }
}

std::string udpSides(uint16_t localPort, const char* arrow, const boost::asio::ip::udp::endpoint& remote) {
  std::ostringstream sides;
  sides << ", :" << localPort << arrow << remote;
  return sides.str();
}

std::string tcpSides(const boost::asio::ip::tcp::endpoint& local, const char* arrow,
                     const boost::asio::ip::tcp::endpoint& remote) {
  std::ostringstream sides;
  sides << ", " << local << arrow << remote;
  return sides.str();
}

// The bytes as a received packet (the packet keeps its own copy), its chain read without a crypto
// context; a header that did not decode keeps the fields it reached.
void writeDecoded(const uint8_t* data, size_t length, const std::string& sides) {
  Packet packet(gsl::span<uint8_t>(const_cast<uint8_t*>(data), data != nullptr ? length : 0), Endpoint());
  (void)packet.readPayloads();
  write(packet, sides, false);
}

std::ostream& dump(std::ostream& os, const uint8_t* bytes, size_t n, size_t maxSize) {
  return os << BufPH(bytes, std::min(n, maxSize), 0);
}

std::ostream& packetPrinter(std::ostream& os, const TrelkBufPH& holder) {
  const uint8_t* bytes = holder.begin();
  size_t left = bytes != nullptr ? holder.size() : 0;
  while (left > 0) {
    // 0 for a cut header or a length beyond what is left; each step moves on at least a byte.
    const size_t n = Packet::lengthFromBuffer(bytes, left);
    if (n == 0) break;
    Packet packet(gsl::span<uint8_t>(const_cast<uint8_t*>(bytes), n), Endpoint());
    if (packet.isHeaderValid()) {
      (void)packet.readPayloads();
      os << PacketPH(packet) << '\n';
    } else {
      dump(os, bytes, n, holder.maxSize());
    }
    bytes += n;
    left -= n;
  }
  if (left > 0) dump(os, bytes, left, holder.maxSize());
  return os;
}

}  // namespace

namespace LogUtil {

void logSender(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const Packet& packet,
               bool important) {
  write(packet, udpSides(localPort, SENT, remote), important);
}

void logSender(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data,
               size_t length) {
  if (!enabled(LogMask::TRACE)) return;
  writeDecoded(data, length, udpSides(localPort, SENT, remote));
}

void logReceiver(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const Packet& packet) {
  if (!enabled(LogMask::TRACE)) return;
  write(packet, udpSides(localPort, RECEIVED, remote), false);
}

void logReceiver(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data,
                 size_t length) {
  if (!enabled(LogMask::TRACE)) return;
  writeDecoded(data, length, udpSides(localPort, RECEIVED, remote));
}

void logSender(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
               const uint8_t* data, size_t length) {
  if (!enabled(LogMask::TRACE)) return;
  writeDecoded(data, length, tcpSides(local, SENT, remote));
}

void logReceiver(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                 const uint8_t* data, size_t length) {
  if (!enabled(LogMask::TRACE)) return;
  writeDecoded(data, length, tcpSides(local, RECEIVED, remote));
}

}  // namespace LogUtil

TrelkBufPH::Printer installPacketPrinter() { return TrelkBufPH::install(&packetPrinter); }

}  // namespace trelk
