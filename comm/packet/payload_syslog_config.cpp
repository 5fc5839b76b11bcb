#include "comm/packet/payload_syslog_config.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/payload_sized.h"
#include "framework/ip_converter.h"

namespace trelk {
namespace {

constexpr size_t FIXED_LENGTH = Payload::HEADER_LENGTH + 12;
constexpr size_t TEXTS_LENGTH = 4;
constexpr uint8_t ENABLED = 0x01;

SyslogConfig receivedDefaults() {
  SyslogConfig config;
  config.port = static_cast<uint16_t>(Configuration::instance->syslogPort(false));
  config.facility = static_cast<uint8_t>(Configuration::instance->syslogFacility(false) & 0xFF);
  return config;
}

// A u16 length and that many bytes; the text read copies nothing when the length runs past the
// end.
[[nodiscard]] bool readText(const IBuffer& in, std::string& text) {
  uint16_t n = 0;
  return in.read(n) && in.read(text, n);
}

}  // namespace

PayloadSyslogConfig::PayloadSyslogConfig(const SyslogConfig& config)
    : Payload(SYSLOG_CONFIG, FLAG_OPTIONAL,
              FIXED_LENGTH + TEXTS_LENGTH + config.logSpec.size() + config.hostname.size(),
              ENCODABLE),
      config_(config) {}

PayloadSyslogConfig::PayloadSyslogConfig(const IBuffer& body, uint16_t length)
    : Payload(SYSLOG_CONFIG, FLAG_OPTIONAL, length, DECODE_ERROR), config_(receivedDefaults()) {
  if (length < FIXED_LENGTH) return;
  uint8_t* const begin = body.getPos();
  uint8_t flags = 0, facility = 0;
  uint16_t port = 0;
  uint32_t host = 0, duration = 0;
  std::string logSpec, hostname;
  if (!body.read(flags) || !body.read(facility) || !body.read(port) || !body.read(host) ||
      !body.read(duration) || !readText(body, logSpec) || !readText(body, hostname)) {
    rewind(body, begin);
    return;
  }
  config_.host = boost::asio::ip::address_v4(host).to_string();
  config_.port = port;
  config_.facility = facility;
  config_.durationSeconds = duration;
  config_.logSpec = std::move(logSpec);
  config_.hostname = std::move(hostname);
  config_.enabled = (flags & ENABLED) != 0;
  setState(DECODED);
}

PayloadSyslogConfig::~PayloadSyslogConfig() = default;

bool PayloadSyslogConfig::encode(OBuffer& out) const {
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(config_.host, error);
  if (error) {
    TLOG_ERROR << "syslog config packets must be used with an ip address but " << config_.host
               << "is not an ip address";
    return false;
  }
  const boost::optional<boost::asio::ip::address_v4> v4 = IpConverter::convertToIpV4(address);
  if (!v4) {
    TLOG_ERROR << "ip address must be an ipv4 address";
    return false;
  }
  const bool written = encodeSized(*this, out, [this, &v4](OBuffer& o) {
    return o.write(static_cast<uint8_t>(config_.enabled ? ENABLED : 0)) &&
           o.write(config_.facility) && o.write(config_.port) && o.write(v4->to_uint()) &&
           o.write(config_.durationSeconds) && o.writeStringWithLength(config_.logSpec) &&
           o.writeStringWithLength(config_.hostname);
  });
  if (!written) TLOG(LogMask::USER1) << "Could not encode payload";
  return written;
}

std::ostream& PayloadSyslogConfig::print(std::ostream& os) const {
  return printHeader(os, "SYSLOG_CONFIG");
}

}  // namespace trelk
