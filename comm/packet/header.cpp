#include "comm/packet/header.h"

#include <ostream>

#include "base/configuration.h"
#include "util/big_endian.h"

namespace trelk {
namespace {

constexpr uint32_t bitOf(Header::type_t type) { return uint32_t{1} << type; }

// The types whose headers carry the controller part by default: the basestation and controller
// exchanges and the probe.
constexpr uint32_t CONTROLLER_TYPES = bitOf(Header::SP_ATTACH) | bitOf(Header::SP_AUTH) |
                                      bitOf(Header::SP_ALIVE) | bitOf(Header::SP_DETACH) |
                                      bitOf(Header::CP_REQ_SP) | bitOf(Header::CP_CONN_SP) |
                                      bitOf(Header::CP_DISC_SP) | bitOf(Header::GW_CONN) |
                                      bitOf(Header::GW_CONN_U) | bitOf(Header::PROBE);
static_assert(CONTROLLER_TYPES == 0x40A0381E, "controller-part types changed");

bool carriesController(uint8_t type) { return type < 32 && ((CONTROLLER_TYPES >> type) & 1) != 0; }

// A configured version of 0 stands for the current one.
bool matchesConfigured(int v, uint8_t configured) {
  return v == (configured == 0 ? Header::CURRENT_VERSION : configured);
}

}  // namespace

Header::Header(type_t type, uint16_t sequence, uint8_t version, uint16_t tag)
    : type_(type), version_(version), sequence_(sequence) {
  if (carriesController(type)) {
    flags_ = FLAG_CONTROLLER;
  } else if (type == DATA && tag != 0) {
    flags_ = FLAG_TAG;
    tag_ = tag;
  }
  length_ = static_cast<uint16_t>(calculateHeaderLength());
}

bool Header::decode(const IBuffer& in) {
  *this = Header();
  uint8_t* const begin = in.getPos();
  const size_t available = in.free();
  if (available < FIXED_LENGTH) {
    // Field by field, so that those read keep their values.
    uint8_t type = 0;
    (void)(in.read(tsi_.cp) && in.read(tsi_.sp) && in.read(type) && in.read(version_) &&
           in.read(reserved_) && in.read(flags_) && in.read(sequence_));
    type_ = static_cast<type_t>(type);
    in.goBack(begin);
    return false;
  }
  // The fixed part at once; the optional parts only where the length field, which must be the
  // whole datagram, leaves room for them.
  const uint8_t* p = begin;
  tsi_.cp = loadBe32(p);
  tsi_.sp = loadBe32(p + 4);
  type_ = static_cast<type_t>(p[8]);
  version_ = p[9];
  reserved_ = p[10];
  flags_ = p[11];
  sequence_ = loadBe16(p + 12);
  length_ = loadBe16(p + 14);
  if (length_ != available || calculateHeaderLength() > available) return false;
  p += FIXED_LENGTH;
  if (flags_ & FLAG_CONTROLLER) {
    tsi_.co = (static_cast<uint64_t>(loadBe32(p)) << 32) | loadBe32(p + 4);
    p += CONTROLLER_LENGTH;
  }
  if (flags_ & FLAG_TAG) {
    tag_ = loadBe16(p);
    p += TAG_LENGTH;
  }
  in.iSkip(static_cast<size_t>(p - begin));
  return true;
}

bool Header::encode(OBuffer& out) const {
  const size_t length = calculateHeaderLength();
  if (out.free() < length) {
    // Field by field up to the first that does not fit.
    return out.write(tsi_.cp) && out.write(tsi_.sp) && out.write(static_cast<uint8_t>(type_)) &&
           out.write(version_) && out.write(reserved_) && out.write(flags_) &&
           out.write(sequence_) && out.write(length_) &&
           (!(flags_ & FLAG_CONTROLLER) || out.write(tsi_.co)) &&
           (!(flags_ & FLAG_TAG) || out.write(tag_));
  }
  // Through a local pointer, moved on once: a byte store may alias the fields and the cursor.
  const TSI tsi = tsi_;
  const uint8_t flags = flags_;
  const uint16_t tag = tag_;
  uint8_t* p = out.getPos();
  storeBe32(p, tsi.cp);
  storeBe32(p + 4, tsi.sp);
  p[8] = static_cast<uint8_t>(type_);
  p[9] = version_;
  p[10] = reserved_;
  p[11] = flags;
  storeBe16(p + 12, sequence_);
  storeBe16(p + 14, length_);
  p += FIXED_LENGTH;
  if (flags & FLAG_CONTROLLER) {
    storeBe32(p, static_cast<uint32_t>(tsi.co >> 32));
    storeBe32(p + 4, static_cast<uint32_t>(tsi.co));
    p += CONTROLLER_LENGTH;
  }
  if (flags & FLAG_TAG) storeBe16(p, tag);
  out.iSkip(length);
  return true;
}

const char* Header::typeName(uint8_t code) {
  switch (code) {
    case SP_ATTACH:
      return "SP_ATTACH";
    case SP_AUTH:
      return "SP_AUTH";
    case SP_ALIVE:
      return "SP_ALIVE";
    case SP_DETACH:
      return "SP_DETACH";
    case CP_REQ_SP:
      return "CP_REQ_SP";
    case CP_CONN_SP:
      return "CP_CONN_SP";
    case CP_DISC_SP:
      return "CP_DISC_SP";
    case GW_CONN:
      return "GW_CONN";
    case DATA:
      return "DATA";
    case GW_CONN_U:
      return "GW_CONN_U";
    case PROBE:
      return "PROBE";
    case STATS:
      return "STATS";
    case U_INVITE:
      return "U_INVITE";
    case U_ATTACH:
      return "U_ATTACH";
    case U_ALIVE:
      return "U_ALIVE";
    case U_CONNECT:
      return "U_CONNECT";
    case U_DEBUG:
      return "U_DEBUG";
    case U_PUSH:
      return "U_PUSH";
    default:
      return "Unknown";
  }
}

const char* Header::strreqrsp() const { return (flags_ & FLAG_RESPONSE) ? "Response" : "Request"; }

bool Header::isVersionValidInitiator(int v) {
  return matchesConfigured(v, Configuration::instance->protocolInitiatorVersion(false));
}

bool Header::isVersionValidResponder(int v) {
  return matchesConfigured(v, Configuration::instance->protocolResponderVersion(false));
}

std::ostream& operator<<(std::ostream& os, const Header& h) {
  os << std::dec << "==== Packet  : " << h.strtype() << ' ' << h.strreqrsp() << " L=" << h.length()
     << ' ' << h.tsi() << " l=" << h.calculateHeaderLength()
     << " v=" << static_cast<unsigned>(h.version()) << " s=" << h.sequence();
  if (h.isReservedNonZero()) {
    os << " r=" << static_cast<unsigned>(h.retrans());
  }
  os << " f=";
  const uint8_t flags = h.flags();
  if (flags & Header::FLAG_RESPONSE) os << 'R';
  if (flags & Header::FLAG_EXCEPTION) os << 'E';
  if (flags & Header::FLAG_TAG) os << 'T';
  if (flags & Header::FLAG_CONTROLLER) os << 'N';
  if (flags & Header::FLAGS_UNNAMED) {
    os << " 0x" << std::hex << static_cast<unsigned>(flags) << std::dec;
  }
  if (h.tag() != 0 || (flags & Header::FLAG_TAG) || h.type() == Header::DATA) {
    os << " t=0x" << std::hex << h.tag() << std::dec;
  }
  return os;
}

}  // namespace trelk
