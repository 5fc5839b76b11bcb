// Base64 text of either alphabet, as found in certificates, profiles and URLs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string plain = base64_decode(text);
  base64_urlsafe_decode(text);
  // Whatever decodes must survive a round trip.
  const std::string again =
      base64_decode(base64_encode(reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<unsigned int>(plain.size())));
  if (again != plain) __builtin_trap();
  return 0;
}
