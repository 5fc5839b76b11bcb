#include "comm/packet/payload_address.h"

#include <ostream>

#include <boost/asio/ip/address_v4.hpp>

#include "base/log.h"
#include "comm/packet/payload_sized.h"
#include "framework/ip_converter.h"

namespace trelk {
namespace {

constexpr size_t IPX_FIXED = Payload::HEADER_LENGTH + 13;
constexpr size_t EP_BODY = 6;
constexpr size_t EP_LENGTH = Payload::HEADER_LENGTH + EP_BODY;
constexpr size_t GW_FIXED = EP_LENGTH + 4;
constexpr size_t GWWS_FIXED = Payload::HEADER_LENGTH + 2 + 4;

// The address as it goes on the wire; 0 when it has no IPv4 form.
uint32_t wireAddress(const boost::asio::ip::address& address, bool* converted) {
  const boost::optional<boost::asio::ip::address_v4> v4 = IpConverter::convertToIpV4(address);
  if (converted != nullptr) *converted = static_cast<bool>(v4);
  return v4 ? v4->to_uint() : 0;
}

[[nodiscard]] bool writeAddress(OBuffer& out, const boost::asio::ip::address& address,
                                uint16_t port) {
  return out.write(wireAddress(address, nullptr)) && out.write(port);
}

[[nodiscard]] bool readAddress(const IBuffer& in, boost::asio::ip::address& address,
                               uint16_t& port) {
  uint32_t v4 = 0;
  if (in.free() < EP_BODY) return false;
  in.iRead(v4);
  in.iRead(port);
  address = boost::asio::ip::address_v4(v4);
  return true;
}

}  // namespace

PayloadIPX::PayloadIPX(const IPXdata& ipx, const uint8_t* extra, size_t n)
    : Payload(IPX, 0, IPX_FIXED, ENCODABLE), ipx_(ipx) {
  if (extra != nullptr && n > 0) extra_.assign(extra, extra + n);
  setLength(IPX_FIXED + extra_.size());
}

PayloadIPX::PayloadIPX(const IBuffer& body) : Payload(IPX, 0, IPX_FIXED, DECODE_ERROR) {
  uint8_t* const begin = body.getPos();
  boost::asio::ip::address privateAddress, globalAddress;
  uint16_t privatePort = 0, globalPort = 0;
  uint8_t type = 0;
  if (!readAddress(body, privateAddress, privatePort) ||
      !readAddress(body, globalAddress, globalPort) || !body.read(type)) {
    TLOG(LogMask::USER1) << "Can't read IPX";
    rewind(body, begin);
    return;
  }
  // Every remaining byte, which cannot fail.
  (void)body.read(extra_, body.free());
  ipx_ = IPXdata(IPXdata::endpoint_t(privateAddress, privatePort),
                 IPXdata::endpoint_t(globalAddress, globalPort), type);
  setState(DECODED);
}

PayloadIPX::~PayloadIPX() = default;

bool PayloadIPX::encode(OBuffer& out) const {
  return encodeSized(*this, out, [this](OBuffer& o) {
    return writeAddress(o, ipx_.Private().address(), ipx_.Private().port()) &&
           writeAddress(o, ipx_.Global().address(), ipx_.Global().port()) &&
           o.write(ipx_.typeNAT()) && o.write(extra_);
  });
}

bool PayloadIPX::getIPX(IPXdata* ipx, const uint8_t** extra, size_t* n) const {
  if (ipx == nullptr) return false;
  *ipx = ipx_;
  if (extra != nullptr && n != nullptr) {
    *extra = extra_.empty() ? nullptr : extra_.data();
    *n = extra_.size();
  }
  return true;
}

std::ostream& PayloadIPX::print(std::ostream& os) const {
  printHeader(os, "IPX");
  os << "IP's         : " << ipx_;
  if (!extra_.empty()) os << ", extra(" << extra_.size() << ")";
  return os << '\n';
}

PayloadEP::PayloadEP(const tcp_endpoint& endpoint)
    : PayloadEP(EP, FLAG_OPTIONAL, EP_LENGTH, endpoint) {}

PayloadEP::PayloadEP(const udp_endpoint& endpoint)
    : PayloadEP(EP, FLAG_OPTIONAL, EP_LENGTH, tcp_endpoint(endpoint.address(), endpoint.port())) {}

PayloadEP::PayloadEP(uint8_t type, uint8_t flags, size_t length, const tcp_endpoint& endpoint)
    : Payload(type, flags, length, ENCODABLE), endpoint_(endpoint) {}

PayloadEP::PayloadEP(const IBuffer& body) : PayloadEP(EP, body) {}

PayloadEP::PayloadEP(uint8_t type, const IBuffer& body)
    : Payload(type, type == EP ? FLAG_OPTIONAL : 0, EP_LENGTH, DECODE_ERROR) {
  boost::asio::ip::address address;
  uint16_t port = 0;
  if (!readAddress(body, address, port)) {
    TLOG(LogMask::USER1) << "Can't read EP";
    return;
  }
  endpoint_ = tcp_endpoint(address, port);
  setState(DECODED);
}

PayloadEP::~PayloadEP() = default;

bool PayloadEP::encodeEndpoint(OBuffer& out) const {
  bool converted = false;
  const uint32_t address = wireAddress(endpoint_.address(), &converted);
  if (out.free() < EP_BODY) return false;
  if (!converted) {
    TLOG_WARN << "Cannot convert address " << endpoint_ << " to an 32bit ipv4 address";
  }
  out.iWrite(address);
  out.iWrite(endpoint_.port());
  return true;
}

bool PayloadEP::encode(OBuffer& out) const {
  return encodeSized(*this, out, [this](OBuffer& o) { return encodeEndpoint(o); });
}

bool PayloadEP::getEP(tcp_endpoint* endpoint) const {
  if (endpoint == nullptr) return false;
  *endpoint = endpoint_;
  return true;
}

bool PayloadEP::getEP(udp_endpoint* endpoint) const {
  if (endpoint == nullptr) return false;
  *endpoint = udp_endpoint(endpoint_.address(), endpoint_.port());
  return true;
}

std::ostream& PayloadEP::print(std::ostream& os) const {
  printHeader(os, "EP");
  return os << "endpoint     : " << endpoint_ << '\n';
}

PayloadGW::PayloadGW(const tcp_endpoint& endpoint, uint32_t tsi, const GatewayConnectionId& id)
    : PayloadEP(GW, 0, GW_FIXED + id.bytes().size(), endpoint), tsi_(tsi), id_(id) {}

PayloadGW::PayloadGW(const tcp_endpoint& endpoint) : PayloadEP(GW, 0, GW_FIXED, endpoint) {}

PayloadGW::PayloadGW(const IBuffer& body) : PayloadEP(GW, body) {
  if (state() != DECODED) return;
  setState(DECODE_ERROR);
  // Behind the endpoint, which the base has read whole.
  uint8_t* const begin = body.getPos();
  if (!body.read(tsi_)) {
    TLOG(LogMask::USER1) << "Can't read GW";
    rewind(body, begin - EP_BODY);
    return;
  }
  if (!body.read(id_)) {
    rewind(body, begin - EP_BODY);
    return;
  }
  setState(DECODED);
}

PayloadGW::~PayloadGW() = default;

bool PayloadGW::encode(OBuffer& out) const {
  return encodeSized(*this, out, [this](OBuffer& o) {
    return encodeEndpoint(o) && o.write(tsi_) && o.write(id_);
  });
}

bool PayloadGW::getGW(tcp_endpoint* endpoint, uint32_t* tsi, GatewayConnectionId* id) const {
  if (endpoint == nullptr) return false;
  *endpoint = this->endpoint();
  if (tsi != nullptr) *tsi = tsi_;
  if (id != nullptr) *id = id_;
  return true;
}

std::ostream& PayloadGW::print(std::ostream& os) const {
  printHeader(os, "GW");
  return os << "gateway      : " << endpoint() << "  tsi: " << std::dec << tsi_ << " (" << id_
            << ")\n";
}

PayloadGWWS::PayloadGWWS(const std::string& url, uint32_t tsi, const GatewayConnectionId& id)
    : Payload(GWWS, FLAG_OPTIONAL, GWWS_FIXED + url.size() + id.bytes().size(), ENCODABLE),
      url_(url),
      tsi_(tsi),
      id_(id) {}

PayloadGWWS::PayloadGWWS(const IBuffer& body)
    : Payload(GWWS, FLAG_OPTIONAL, GWWS_FIXED, DECODE_ERROR) {
  uint8_t* const begin = body.getPos();
  uint16_t urlLength = 0;
  // The text read fails, copying nothing, when the length runs past the body.
  if (!body.read(urlLength) || !body.read(url_, urlLength)) {
    TLOG(LogMask::USER1) << "Can't read url";
    url_.clear();
    rewind(body, begin);
    return;
  }
  if (!body.read(tsi_)) {
    TLOG(LogMask::USER1) << "Can't read GW";
    rewind(body, begin);
    return;
  }
  if (!body.read(id_)) {
    TLOG(LogMask::USER1) << "Can't read GW id";
    rewind(body, begin);
    return;
  }
  TLOG_TRACE << "url: " << url_;
  TLOG_TRACE << " tsi: " << tsi_;
  TLOG_TRACE << " gwId: " << id_;
  TLOG_TRACE << "url: " << url_ << " tsi: " << tsi_ << " gwId: " << id_;
  setState(DECODED);
}

PayloadGWWS::~PayloadGWWS() = default;

bool PayloadGWWS::encode(OBuffer& out) const {
  return encodeSized(*this, out, [this](OBuffer& o) {
    return o.writeStringWithLength(url_) && o.write(tsi_) && o.write(id_);
  });
}

bool PayloadGWWS::getGWWS(std::string* url, uint32_t* tsi, GatewayConnectionId* id) const {
  if (url == nullptr) return false;
  *url = url_;
  if (tsi != nullptr) *tsi = tsi_;
  if (id != nullptr) *id = id_;
  return true;
}

std::ostream& PayloadGWWS::print(std::ostream& os) const {
  return os << "Payload GW WS url: " << url_ << " tsi: " << std::dec << tsi_ << " gwID " << id_;
}

}  // namespace trelk
