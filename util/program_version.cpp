#include "util/program_version.h"

#include <ostream>

namespace trelk {

std::string ProgramVersion::objectAsString() const {
  switch (kind) {
    case CP: return "CP";
    case SP: return "SP";
    case CO: return "CO";
    case GW: return "GW";
    case UD: return "UD";
  }
  return std::to_string(static_cast<uint32_t>(kind));
}

std::ostream& operator<<(std::ostream& os, const ProgramVersion& v) {
  return os << v.objectAsString() << '-' << v.version;
}

}  // namespace trelk
