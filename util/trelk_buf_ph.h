#pragma once
// A hex-dump printer for log lines whose printing function can be replaced for the whole
// process: the packet codec installs one that decodes packets.
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "util/buffer.h"

namespace trelk {

class TrelkBufPH : public BufAccess {
 public:
  using Printer = std::ostream& (*)(std::ostream&, const TrelkBufPH&);

  TrelkBufPH(const uint8_t* data, size_t size, int level, size_t maxSize)
      : BufAccess(data, size), maxSize_(maxSize), level_(level) {}
  TrelkBufPH(const char* data, size_t size, int level, size_t maxSize)
      : BufAccess(data, size), maxSize_(maxSize), level_(level) {}

  int level() const { return level_; }
  size_t maxSize() const { return maxSize_; }

  // Makes `printer` the printing function of the process and returns the one before; a null
  // printer stands for the default one. Safe while other threads print.
  static Printer install(Printer printer);
  static std::ostream& currentPrinter(std::ostream& os, const TrelkBufPH& b);
  // The hex dump of at most maxSize() bytes, printed from offset 0.
  static std::ostream& defaultPrinter(std::ostream& os, const TrelkBufPH& b);

 private:
  size_t maxSize_;
  int level_;
};

std::ostream& operator<<(std::ostream& os, const TrelkBufPH& b);

}  // namespace trelk
