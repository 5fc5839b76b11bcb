#pragma once
// The version record of a protocol party: what kind of party it is and its software version.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/version.h"

namespace trelk {

struct ProgramVersion {
  enum version_t : uint32_t {
    CP = 1,  // client peer
    SP = 2,  // server peer
    CO = 3,  // controller
    GW = 4,  // gateway
    UD = 5,  // device
  };

  // Kind 0, which names no party, with this program's own version: a record to be filled in, as
  // a payload getter does.
  ProgramVersion() : kind(static_cast<version_t>(0)) {}
  // The given kind with this program's own version.
  explicit ProgramVersion(version_t kind) : kind(kind) {}

  // The kind's text; a kind without one as its number in decimal.
  std::string objectAsString() const;

  version_t kind;
  Version version;
};

// The kind's text, "-" and the version, as in CP-4.3.0+24671.
std::ostream& operator<<(std::ostream& os, const ProgramVersion& v);

}  // namespace trelk
