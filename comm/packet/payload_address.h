#pragma once
// Payloads that carry network addresses between the peers and the basestation. Bodies after the
// 4-byte payload header, big-endian; an IPv4 address is its four octets in network order, and an
// address without an IPv4 form goes out as 0.
//
//   IPX 0x35, flags 0, length 17 + n
//    0  4  private IPv4 address
//    4  2  private port
//    6  4  global IPv4 address
//   10  2  global port
//   12  1  type byte of the IPXdata (NAT type and flags)
//   13  n  extra bytes (the client's key half in the connect request)
//
//   EP 0x39, flags 0x80, length 10
//    0  4  IPv4 address
//    4  2  port
//
//   GW 0x38, flags 0, length 34 (14 when built without an id)
//    0  4  gateway IPv4 address
//    4  2  gateway TCP port
//    6  4  gateway TSI part
//   10 20  gateway connection id
//
//   GWWS 0x49, flags 0x80, length 30 + u
//    0  2  URL length u
//    2  u  URL, no terminator
//  2+u  4  gateway TSI part
//  6+u 20  gateway connection id
//
// Reading constructors take exactly the body; they start in DECODE_ERROR, become DECODED when
// every field was read, and leave the body's cursor where it was when one is missing.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "comm/packet/payload.h"

namespace trelk {

class PayloadIPX : public Payload {
 public:
  // Copies the data and the n extra bytes (none when extra is null).
  PayloadIPX(const IPXdata& ipx, const uint8_t* extra, size_t n);
  // The 13 fixed bytes, then every remaining byte as extra bytes.
  explicit PayloadIPX(const IBuffer& body);
  ~PayloadIPX() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  // Copies the data into ipx (false when it is null); the extra bytes and their count only when
  // both extra and n are given.
  bool getIPX(IPXdata* ipx, const uint8_t** extra, size_t* n) const override;
  // The extra bytes are key material in the connect request: only their count is shown.
  std::ostream& print(std::ostream& os) const override;

 private:
  IPXdata ipx_;
  std::vector<uint8_t> extra_;
};

class PayloadEP : public Payload {
 public:
  explicit PayloadEP(const tcp_endpoint& endpoint);
  explicit PayloadEP(const udp_endpoint& endpoint);
  explicit PayloadEP(const IBuffer& body);
  ~PayloadEP() override;

  // An address without an IPv4 form is written as 0, with a warning.
  [[nodiscard]] bool encode(OBuffer& out) const override;
  // The endpoint, as TCP or as UDP (same address and port); false for a null pointer.
  bool getEP(tcp_endpoint* endpoint) const override;
  bool getEP(udp_endpoint* endpoint) const override;
  std::ostream& print(std::ostream& os) const override;

 protected:
  PayloadEP(uint8_t type, uint8_t flags, size_t length, const tcp_endpoint& endpoint);
  // Reads address and port, logging "Can't read EP" when they are short; the cursor is unmoved
  // then.
  PayloadEP(uint8_t type, const IBuffer& body);
  // Address and port.
  [[nodiscard]] bool encodeEndpoint(OBuffer& out) const;
  const tcp_endpoint& endpoint() const { return endpoint_; }

 private:
  tcp_endpoint endpoint_;
};

class PayloadGW : public PayloadEP {
 public:
  PayloadGW(const tcp_endpoint& endpoint, uint32_t tsi, const GatewayConnectionId& id);
  // TSI part 0, no id, length 14.
  explicit PayloadGW(const tcp_endpoint& endpoint);
  explicit PayloadGW(const IBuffer& body);
  ~PayloadGW() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  // The endpoint (false when it is null), the TSI part and the id when asked for.
  bool getGW(tcp_endpoint* endpoint, uint32_t* tsi, GatewayConnectionId* id) const override;
  std::ostream& print(std::ostream& os) const override;

 private:
  uint32_t tsi_ = 0;
  GatewayConnectionId id_;
};

class PayloadGWWS : public Payload {
 public:
  PayloadGWWS(const std::string& url, uint32_t tsi, const GatewayConnectionId& id);
  explicit PayloadGWWS(const IBuffer& body);
  ~PayloadGWWS() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  // The URL (false when it is null), the TSI part and the id when asked for.
  bool getGWWS(std::string* url, uint32_t* tsi, GatewayConnectionId* id) const;
  // One line without a header and without a line end.
  std::ostream& print(std::ostream& os) const override;

 private:
  std::string url_;
  uint32_t tsi_ = 0;
  GatewayConnectionId id_;
};

}  // namespace trelk
