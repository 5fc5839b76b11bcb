#include "comm/packet/payload_capability.h"

#include <ostream>

#include "base/log.h"
#include "comm/packet/payload_sized.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {
namespace {

constexpr size_t FIXED_LENGTH = Payload::HEADER_LENGTH + 9;
constexpr size_t COUNT_LENGTH = 2;

size_t lengthOf(const PeerCapability& capability) {
  const size_t n = capability.codes().size();
  return n == 0 ? FIXED_LENGTH : FIXED_LENGTH + COUNT_LENGTH + 2 * n;
}

}  // namespace

PayloadCapability::PayloadCapability() : Payload(CAPABILITY, FLAG_OPTIONAL, FIXED_LENGTH, ENCODABLE) {}

PayloadCapability::PayloadCapability(const IBuffer& body)
    : Payload(CAPABILITY, FLAG_OPTIONAL, FIXED_LENGTH, DECODE_ERROR) {
  uint8_t* const begin = body.getPos();
  uint8_t type = 0;
  uint32_t bits = 0;
  uint32_t mask = 0;
  if (!body.read(type) || !body.read(bits) || !body.read(mask)) {
    TLOG(LogMask::USER1) << "Can't read capabilities";
    rewind(body, begin);
    return;
  }
  if (type != 0) {
    // Nothing of a record we cannot read counts as stated.
    mask = 0;
    TLOG_WARN << "Unknown capability flags: " << unsigned(type) << ":0x" << std::hex << bits
              << "/0x" << mask << std::dec;
  }
  capability_.set(type, bits, mask);
  uint16_t count = 0;
  if (body.read(count)) {
    // The count must name exactly the whole 16-bit words that follow; checked before any code
    // is taken, so a peer's count never drives more reads than there are bytes.
    if (count != body.free() / 2) {
      TLOG_ERROR << "Illegal encryption capability encoding";
      rewind(body, begin);
      return;
    }
    for (uint16_t i = 0; i < count; ++i) {
      uint16_t code = 0;
      body.iRead(code);
      capability_.addEncryptionCode(code);
    }
  }
  if (body.free() > 0) TLOG_WARN << "Unexpected bytes after encryption codes";
  setState(DECODED);
}

PayloadCapability::~PayloadCapability() = default;

void PayloadCapability::setCapability(const PeerCapability& capability) {
  capability_ = capability;
  setLength(lengthOf(capability_));
}

bool PayloadCapability::encode(OBuffer& out) const {
  return encodeSized(*this, out, [this](OBuffer& o) {
    const std::vector<uint16_t>& codes = capability_.codes();
    if (!o.write(capability_.type()) || !o.write(capability_.bits()) ||
        !o.write(capability_.mask())) {
      return false;
    }
    if (codes.empty()) return true;
    if (codes.size() > UINT16_MAX || !o.write(static_cast<uint16_t>(codes.size()))) return false;
    for (uint16_t code : codes) {
      if (!o.write(code)) return false;
    }
    return true;
  });
}

bool PayloadCapability::getCapabilities(PeerCapability& capabilities) const {
  capabilities = capability_;
  return true;
}

std::ostream& PayloadCapability::print(std::ostream& os) const {
  printHeader(os, "CAPABILITY");
  return os << "Capabilities : " << capability_ << '\n';
}

}  // namespace trelk
