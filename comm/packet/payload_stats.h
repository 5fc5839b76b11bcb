#pragma once
// Connection statistics payloads, sent to the basestation in STATS packets. Bodies after the
// 4-byte payload header, flags 0, integers big-endian:
//
//   STATS            0x42  u8 event type                                         length 5
//   CONNECT_STATS    0x43  u8 version (1 when built), u8 connection type         length 6
//   RENDEZVOUS_STATS 0x44  u8 version 1, u8 client NAT byte, u8 device NAT byte,
//                          u16 ports opened, u16 sockets opened                  length 11
//   CONNECTION_STATS 0x45  u8 version 1, u32 duration, u32 received packets,
//                          u32 sent packets, u32 received bytes, u32 sent bytes  length 25
//   ATTACH_STATS     0x46  u8 version 1, u8 status, u8 flags (0x01 encrypted)    length 7
//
// The NAT bytes are IPX type bytes carried whole: NAT type in the low nibble, flag bits above.
// Reading constructors start in DECODE_ERROR; a version other than 1 in the last three ends
// reading silently. Encoders write the literal version 1 there.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <json/value.h>

#include "comm/packet/payload.h"
#include "comm/packet/rendezvous_stats.h"

namespace trelk {

// Connection types of CONNECT_STATS and of the connection-information items.
enum tp_payload_connect_stats_connection_type_e : uint8_t {
  TP_CONNECTION_TYPE_CONNECTING = 0,
  TP_CONNECTION_TYPE_LOCAL = 1,
  TP_CONNECTION_TYPE_P2P = 2,
  TP_CONNECTION_TYPE_UDP_RELAY = 3,
  TP_CONNECTION_TYPE_TCP_RELAY = 4,
  TP_CONNECTION_TYPE_HTTP_RELAY = 5,
  TP_CONNECTION_TYPE_LOCAL_LEGACY = 6,
};
// The type's name; null for a code outside the enumeration.
const char* connectionTypeName(uint8_t type);

class PayloadStats : public Payload {
 public:
  enum event_t : uint8_t {
    DEVICE_CONNECTION_OPEN = 1,
    DEVICE_CONNECTION_FAIL = 2,
    DEVICE_CONNECTION_CLOSE = 3,
    CLIENT_CONNECTION_OPEN = 4,
    CLIENT_CONNECTION_FAIL = 5,
    CLIENT_CONNECTION_CLOSE = 6,
    DEVICE_ATTACH_FAIL = 7,
    DEVICE_STREAM_CLOSE = 8,
  };

  explicit PayloadStats(uint8_t statsType);
  explicit PayloadStats(const IBuffer& body);
  ~PayloadStats() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  std::ostream& print(std::ostream& os) const override;
  // The event's name; "UNKNOWN_EVENT" outside the table.
  std::string statsType() const;
  uint8_t statsTypeCode() const { return statsType_; }

 private:
  uint8_t statsType_ = 0;
};

class PayloadConnectStats : public Payload {
 public:
  explicit PayloadConnectStats(uint8_t connectionType);
  // Any version is accepted.
  explicit PayloadConnectStats(const IBuffer& body);
  ~PayloadConnectStats() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  std::ostream& print(std::ostream& os) const override;
  // The type's name; "UNKNOWN" outside the table.
  std::string connectionTypeString() const;
  uint8_t version() const { return version_; }
  uint8_t connectionType() const { return connectionType_; }

 private:
  uint8_t version_ = 1;
  uint8_t connectionType_ = 0;
};

class PayloadRendezvousStats : public Payload {
 public:
  // Reads the record once; the counters travel as their low 16 bits.
  explicit PayloadRendezvousStats(std::shared_ptr<RendezvousStats> stats);
  explicit PayloadRendezvousStats(const IBuffer& body);
  ~PayloadRendezvousStats() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  std::ostream& print(std::ostream& os) const override;
  // Sets "clientNat", "deviceNat", "portsOpened" and "socketsOpened" in target and returns a
  // copy of it; target's other members stay.
  Json::Value json(Json::Value& target) const;

  uint8_t clientNat() const { return clientNat_; }
  uint8_t deviceNat() const { return deviceNat_; }
  uint16_t portsOpened() const { return portsOpened_; }
  uint16_t socketsOpened() const { return socketsOpened_; }

 private:
  uint8_t version_ = 1;
  uint8_t clientNat_ = 0;
  uint8_t deviceNat_ = 0;
  uint16_t portsOpened_ = 0;
  uint16_t socketsOpened_ = 0;
};

class PayloadConnectionStats : public Payload {
 public:
  PayloadConnectionStats(uint32_t duration, uint32_t receivedPackets, uint32_t sentPackets,
                         uint32_t receivedBytes, uint32_t sentBytes);
  explicit PayloadConnectionStats(const IBuffer& body);
  ~PayloadConnectionStats() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  std::ostream& print(std::ostream& os) const override;
  // "duration", "receivedPackets", "sentPackets", "receivedBytes", "sentBytes", unsigned.
  Json::Value json() const;

 private:
  uint8_t version_ = 1;
  uint32_t duration_ = 0;
  uint32_t receivedPackets_ = 0;
  uint32_t sentPackets_ = 0;
  uint32_t receivedBytes_ = 0;
  uint32_t sentBytes_ = 0;
};

class PayloadAttachStats : public Payload {
 public:
  static constexpr uint8_t FLAG_ENCRYPTED = 0x01;

  explicit PayloadAttachStats(const IBuffer& body);
  ~PayloadAttachStats() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  std::ostream& print(std::ostream& os) const override;
  // The status name; empty outside the table.
  std::string statusCodeString() const;
  // "status" (its name) and "encrypted" ("yes" or "no").
  Json::Value json() const;

 private:
  uint8_t version_ = 1;
  uint8_t status_ = 0;
  uint8_t attachFlags_ = 0;
};

}  // namespace trelk
