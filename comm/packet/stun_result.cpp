#include "comm/packet/stun_result.h"

#include <ostream>

namespace trelk {
namespace stun {
namespace {

// names[v - 1] for the values 1 to count, else the number.
std::ostream& printName(std::ostream& os, uint32_t value, const char* const* names, uint32_t count) {
  if (value >= 1 && value <= count) return os << names[value - 1];
  return os << value;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, StunMappingType type) {
  static const char* const names[] = {"BLOCKED",     "NO_NAT",            "NAT",
                                      "INDEPENDENT", "ADDRESS_DEPENDENT", "PORT_DEPENDENT"};
  return printName(os, static_cast<uint32_t>(type), names, 6);
}

std::ostream& operator<<(std::ostream& os, StunFilteringType type) {
  static const char* const names[] = {"PENDING", "INDEPENDENT", "ADDRESS_DEPENDENT",
                                      "PORT_DEPENDENT"};
  return printName(os, static_cast<uint32_t>(type), names, 4);
}

std::ostream& operator<<(std::ostream& os, Nat64Type type) {
  static const char* const names[] = {"NOT_PRESENT", "UNPREDICTABLE", "PREDICTABLE"};
  return printName(os, static_cast<uint32_t>(type), names, 3);
}

}  // namespace stun
}  // namespace trelk
