#include "comm/packet/log_util.h"

#include <sstream>
#include <string>

#include "comm/packet/header.h"
#include "util/buffer.h"

namespace trelk {
namespace LogUtil {

namespace {

bool traceOn() {
  const LogMask* record = trelk_log_handle.handle();
  return record != nullptr && record->enabled(LogMask::TRACE);
}

// The bytes' header as far as it decodes; the fields not reached keep their zero values.
struct Decoded {
  Header header;
  bool valid = false;
};

Decoded decode(const uint8_t* data, size_t length) {
  Decoded d;
  if (data == nullptr || length == 0) return d;
  const IBuffer in(data, length);
  d.valid = d.header.decode(in);
  return d;
}

void printSummary(std::ostream& os, const Header& h) {
  os << h.tsi() << ' ' << h.strtype() << ' ' << h.strreqrsp() << "[v" << static_cast<unsigned>(h.version()) << ",#"
     << h.sequence();
  if (h.retrans() != 0) os << ',' << static_cast<unsigned>(h.retrans());
  os << "], " << h.length() << " bytes";
}

// At trffc the line and the decoded packet, else the line at trace level.
void write(const Decoded& d, const std::string& sides) {
  std::ostringstream line;
  printSummary(line, d.header);
  line << sides;
  const LogMask* record = trelk_log_handle.handle();
  if (record != nullptr && record->enabled(LogMask::TRFFC)) {
    TLOG(LogMask::TRFFC) << line.str() << '\n' << d.header << " S=" << (d.valid ? "DECODED" : "DECODE_ERROR");
    return;
  }
  TLOG_TRACE << line.str();
}

void logUdp(uint16_t localPort, const char* arrow, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data, size_t length) {
  if (!traceOn()) return;
  std::ostringstream sides;
  sides << ", :" << localPort << arrow << remote;
  write(decode(data, length), sides.str());
}

void logTcp(const boost::asio::ip::tcp::endpoint& local, const char* arrow, const boost::asio::ip::tcp::endpoint& remote,
            const uint8_t* data, size_t length) {
  if (!traceOn()) return;
  std::ostringstream sides;
  sides << ", " << local << arrow << remote;
  write(decode(data, length), sides.str());
}

const char* const kSent = " ---> ";
const char* const kReceived = " <--- ";

}  // namespace

void logSender(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data, size_t length) {
  logUdp(localPort, kSent, remote, data, length);
}

void logReceiver(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data,
                 size_t length) {
  logUdp(localPort, kReceived, remote, data, length);
}

void logSender(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
               const uint8_t* data, size_t length) {
  logTcp(local, kSent, remote, data, length);
}

void logReceiver(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                 const uint8_t* data, size_t length) {
  logTcp(local, kReceived, remote, data, length);
}

}  // namespace LogUtil
}  // namespace trelk
