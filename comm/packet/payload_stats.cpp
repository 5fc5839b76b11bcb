#include "comm/packet/payload_stats.h"

#include <ostream>

#include "base/log.h"

namespace trelk {
namespace {

constexpr uint8_t VERSION_1 = 1;

const char* const EVENT_NAMES[] = {
    nullptr,
    "DEVICE_CONNECTION_OPEN",
    "DEVICE_CONNECTION_FAIL",
    "DEVICE_CONNECTION_CLOSE",
    "CLIENT_CONNECTION_OPEN",
    "CLIENT_CONNECTION_FAIL",
    "CLIENT_CONNECTION_CLOSE",
    "DEVICE_ATTACH_FAIL",
    "DEVICE_STREAM_CLOSE",
};

const char* const CONNECTION_TYPE_NAMES[] = {
    "CONNECTING", "LOCAL", "P2P", "UDP_RELAY", "TCP_RELAY", "HTTP_RELAY", "LOCAL_LEGACY",
};

// "CONTROLLER_INVITE_FAILE" is what receivers of these statistics match on.
const char* const ATTACH_STATUS_NAMES[] = {
    "OK",
    "FAILED",
    "VERIFICATION_FAILED",
    "DECRYPTION_FAILED",
    "ATTACH_TIMED_OUT",
    "GSP_ATTACH_FAILED",
    "CONTROLLER_INVITE_FAILE",
    "DNS_LOOKUP_FAILED",
    "NONCE_VERIFICATION_FAILED",
    "INTEGRITY_CHECK_FAILED",
};

const char* const NAT_NAMES[] = {
    "UNKNOWN", "FAILURE", "OPEN", "BLOCKED", "CONE", "RESTRICTED", "PORT_RESTRICTED", "SYMMETRIC",
    "FIREWALL",
};

template <size_t N>
const char* nameIn(const char* const (&table)[N], uint8_t code) {
  return code < N ? table[code] : nullptr;
}

// The whole byte is looked up: a NAT type with flag bits set has no name.
const char* convertNatTypeToName(uint8_t type) {
  const char* name = nameIn(NAT_NAMES, type);
  return name != nullptr ? name : "UNKNOWN";
}

// An encoder's result, with the codec's line when it failed.
bool logFailure(bool encoded) {
  if (!encoded) TLOG(LogMask::USER1) << "Could not encode payload";
  return encoded;
}

bool readVersion1(const IBuffer& body) {
  uint8_t version = 0;
  if (!body.read(version)) {
    TLOG(LogMask::USER1) << "Can't read version";
    return false;
  }
  return version == VERSION_1;
}

}  // namespace

const char* connectionTypeName(uint8_t type) { return nameIn(CONNECTION_TYPE_NAMES, type); }

// ---- STATS

PayloadStats::PayloadStats(uint8_t statsType)
    : Payload(STATS, 0, HEADER_LENGTH + 1, ENCODABLE), statsType_(statsType) {}

PayloadStats::PayloadStats(const IBuffer& body) : Payload(STATS, 0, HEADER_LENGTH + 1, DECODE_ERROR) {
  if (!body.read(statsType_)) {
    TLOG(LogMask::USER1) << "Can't read stats type";
    return;
  }
  setState(DECODED);
}

PayloadStats::~PayloadStats() = default;

bool PayloadStats::encode(OBuffer& out) const {
  return logFailure(encodeWith(out, [this](OBuffer& o) { return o.write(statsType_); }));
}

std::ostream& PayloadStats::print(std::ostream& os) const { return printHeader(os, "STATS"); }

std::string PayloadStats::statsType() const {
  const char* name = nameIn(EVENT_NAMES, statsType_);
  return name != nullptr ? name : "UNKNOWN_EVENT";
}

// ---- CONNECT_STATS

PayloadConnectStats::PayloadConnectStats(uint8_t connectionType)
    : Payload(CONNECT_STATS, 0, HEADER_LENGTH + 2, ENCODABLE), connectionType_(connectionType) {}

PayloadConnectStats::PayloadConnectStats(const IBuffer& body)
    : Payload(CONNECT_STATS, 0, HEADER_LENGTH + 2, DECODE_ERROR) {
  if (!body.read(version_)) {
    TLOG(LogMask::USER1) << "Can't read version";
    return;
  }
  if (!body.read(connectionType_)) {
    TLOG(LogMask::USER1) << "Can't read connection type";
    return;
  }
  setState(DECODED);
}

PayloadConnectStats::~PayloadConnectStats() = default;

bool PayloadConnectStats::encode(OBuffer& out) const {
  return logFailure(
      encodeWith(out, [this](OBuffer& o) { return o.write(version_) && o.write(connectionType_); }));
}

std::ostream& PayloadConnectStats::print(std::ostream& os) const {
  return printHeader(os, "CONNECT_STATS");
}

std::string PayloadConnectStats::connectionTypeString() const {
  const char* name = connectionTypeName(connectionType_);
  return name != nullptr ? name : "UNKNOWN";
}

// ---- RENDEZVOUS_STATS

PayloadRendezvousStats::PayloadRendezvousStats(std::shared_ptr<RendezvousStats> stats)
    : Payload(RENDEZVOUS_STATS, 0, HEADER_LENGTH + 7, ENCODABLE) {
  if (stats) {
    clientNat_ = stats->ownNatType;
    deviceNat_ = stats->peerNatType;
    portsOpened_ = static_cast<uint16_t>(stats->portsOpened);
    socketsOpened_ = static_cast<uint16_t>(stats->socketsOpened);
  }
}

PayloadRendezvousStats::PayloadRendezvousStats(const IBuffer& body)
    : Payload(RENDEZVOUS_STATS, 0, HEADER_LENGTH + 7, DECODE_ERROR) {
  if (!readVersion1(body)) return;
  if (!body.read(clientNat_) || !body.read(deviceNat_) || !body.read(portsOpened_) ||
      !body.read(socketsOpened_)) {
    TLOG(LogMask::USER1) << "Can't read rendezvous stats packet";
    return;
  }
  setState(DECODED);
}

PayloadRendezvousStats::~PayloadRendezvousStats() = default;

bool PayloadRendezvousStats::encode(OBuffer& out) const {
  return logFailure(encodeWith(out, [this](OBuffer& o) {
    return o.write(VERSION_1) && o.write(clientNat_) && o.write(deviceNat_) && o.write(portsOpened_) &&
           o.write(socketsOpened_);
  }));
}

std::ostream& PayloadRendezvousStats::print(std::ostream& os) const {
  return printHeader(os, "RENDEZVOUS_STATS");
}

Json::Value PayloadRendezvousStats::json(Json::Value& target) const {
  target["clientNat"] = convertNatTypeToName(clientNat_);
  target["deviceNat"] = convertNatTypeToName(deviceNat_);
  target["portsOpened"] = static_cast<Json::Int>(portsOpened_);
  target["socketsOpened"] = static_cast<Json::Int>(socketsOpened_);
  return target;
}

// ---- CONNECTION_STATS

PayloadConnectionStats::PayloadConnectionStats(uint32_t duration, uint32_t receivedPackets,
                                               uint32_t sentPackets, uint32_t receivedBytes,
                                               uint32_t sentBytes)
    : Payload(CONNECTION_STATS, 0, HEADER_LENGTH + 21, ENCODABLE),
      duration_(duration),
      receivedPackets_(receivedPackets),
      sentPackets_(sentPackets),
      receivedBytes_(receivedBytes),
      sentBytes_(sentBytes) {}

PayloadConnectionStats::PayloadConnectionStats(const IBuffer& body)
    : Payload(CONNECTION_STATS, 0, HEADER_LENGTH + 21, DECODE_ERROR) {
  if (!readVersion1(body)) return;
  if (!body.read(duration_) || !body.read(receivedPackets_) || !body.read(sentPackets_) ||
      !body.read(receivedBytes_) || !body.read(sentBytes_)) {
    TLOG(LogMask::USER1) << "Can't read connection stats packet";
    return;
  }
  setState(DECODED);
}

PayloadConnectionStats::~PayloadConnectionStats() = default;

bool PayloadConnectionStats::encode(OBuffer& out) const {
  return logFailure(encodeWith(out, [this](OBuffer& o) {
    return o.write(VERSION_1) && o.write(duration_) && o.write(receivedPackets_) &&
           o.write(sentPackets_) && o.write(receivedBytes_) && o.write(sentBytes_);
  }));
}

std::ostream& PayloadConnectionStats::print(std::ostream& os) const {
  return printHeader(os, "CONNECTION_STATS");
}

Json::Value PayloadConnectionStats::json() const {
  Json::Value v(Json::objectValue);
  v["duration"] = static_cast<Json::UInt>(duration_);
  v["receivedPackets"] = static_cast<Json::UInt>(receivedPackets_);
  v["sentPackets"] = static_cast<Json::UInt>(sentPackets_);
  v["receivedBytes"] = static_cast<Json::UInt>(receivedBytes_);
  v["sentBytes"] = static_cast<Json::UInt>(sentBytes_);
  return v;
}

// ---- ATTACH_STATS

PayloadAttachStats::PayloadAttachStats(const IBuffer& body)
    : Payload(ATTACH_STATS, 0, HEADER_LENGTH + 3, DECODE_ERROR) {
  if (!readVersion1(body)) return;
  if (!body.read(status_) || !body.read(attachFlags_)) {
    TLOG(LogMask::USER1) << "Can't read attach stats packet";
    return;
  }
  setState(DECODED);
}

PayloadAttachStats::~PayloadAttachStats() = default;

bool PayloadAttachStats::encode(OBuffer& out) const {
  return logFailure(encodeWith(out, [this](OBuffer& o) {
    return o.write(VERSION_1) && o.write(status_) && o.write(attachFlags_);
  }));
}

std::ostream& PayloadAttachStats::print(std::ostream& os) const {
  return printHeader(os, "ATTACH_STATS");
}

std::string PayloadAttachStats::statusCodeString() const {
  const char* name = nameIn(ATTACH_STATUS_NAMES, status_);
  return name != nullptr ? name : "";
}

Json::Value PayloadAttachStats::json() const {
  Json::Value v(Json::objectValue);
  v["status"] = statusCodeString();
  v["encrypted"] = (attachFlags_ & FLAG_ENCRYPTED) ? "yes" : "no";
  return v;
}

}  // namespace trelk
