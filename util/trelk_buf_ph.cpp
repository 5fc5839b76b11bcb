#include "util/trelk_buf_ph.h"

#include <algorithm>
#include <atomic>
#include <ostream>

namespace trelk {

namespace {
// Constant-initialised, so it is valid before any static constructor runs.
std::atomic<TrelkBufPH::Printer> gPrinter{&TrelkBufPH::defaultPrinter};
}  // namespace

TrelkBufPH::Printer TrelkBufPH::install(Printer printer) {
  return gPrinter.exchange(printer ? printer : &TrelkBufPH::defaultPrinter);
}

std::ostream& TrelkBufPH::currentPrinter(std::ostream& os, const TrelkBufPH& b) {
  return gPrinter.load()(os, b);
}

std::ostream& TrelkBufPH::defaultPrinter(std::ostream& os, const TrelkBufPH& b) {
  return os << BufPH(b.begin(), std::min(b.maxSize(), b.size()), 0);
}

std::ostream& operator<<(std::ostream& os, const TrelkBufPH& b) {
  return TrelkBufPH::currentPrinter(os, b);
}

}  // namespace trelk
