// Log change texts such as "stun.debug" or "*.!info", from the logSetting key and the command
// line. The masks are restored after each input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/log_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  trelk::LogSetting saved(true);
  trelk::Log::enableString(text, __FILE__, __LINE__);
  trelk::Log::disableString(text, __FILE__, __LINE__);
  const size_t space = text.find(' ');
  if (space != std::string::npos) {
    trelk::Log::enableString2(text.substr(0, space), text.substr(space + 1), __FILE__, __LINE__);
  }
  return 0;
}
