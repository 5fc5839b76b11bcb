/*
 * Prints in decimal whatever base the stream was set to, then restores its flags.
 */
#include "util/tsi.h"

#include <ostream>

namespace trelk {

std::ostream& operator<<(std::ostream& os, const TSI& tsi) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::dec << '(' << tsi.cp << '.' << tsi.sp << '.' << tsi.co << ')';
  os.flags(flags);
  return os;
}

}  // namespace trelk
