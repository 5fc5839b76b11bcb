#include "comm/packet/payload_version.h"

#include <ostream>

#include "base/log.h"

namespace trelk {
namespace {

constexpr size_t FIXED_LENGTH = Payload::HEADER_LENGTH + 14;

}  // namespace

PayloadVersion::PayloadVersion(const ProgramVersion& version)
    : Payload(VERSION, FLAG_OPTIONAL, FIXED_LENGTH, ENCODABLE),
      version_(version),
      text_(version.version.prereleaseAndBuildInfo()) {
  setLength(FIXED_LENGTH + text_.size());
}

PayloadVersion::PayloadVersion(const IBuffer& body)
    : Payload(VERSION, FLAG_OPTIONAL, FIXED_LENGTH, DECODE_ERROR) {
  uint16_t kind = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  if (!body.read(kind) || !body.read(major) || !body.read(minor)) {
    TLOG(LogMask::USER1) << "Can't read Version";
    return;
  }
  std::string text;
  if (body.read(patch)) {
    (void)body.readRestAsString(text);  // never fails
  }
  version_.kind = static_cast<ProgramVersion::version_t>(kind);
  version_.version = Version(major, minor, patch, text);
  text_ = version_.version.prereleaseAndBuildInfo();
  setState(DECODED);
}

PayloadVersion::~PayloadVersion() = default;

bool PayloadVersion::encode(OBuffer& out) const {
  // A text too long for the 16-bit length field cannot be sent.
  if (FIXED_LENGTH + text_.size() != length()) return false;
  return encodeWith(out, [this](OBuffer& o) {
    return o.write(static_cast<uint16_t>(version_.kind)) && o.write(version_.version.major) &&
           o.write(version_.version.minor) && o.write(version_.version.patch) && o.write(text_);
  });
}

bool PayloadVersion::getVersion(ProgramVersion& version) const {
  version = version_;
  return true;
}

std::ostream& PayloadVersion::print(std::ostream& os) const {
  printHeader(os, "VERSION");
  return os << "Version      : " << version_ << '\n';
}

}  // namespace trelk
