// Version texts from peers and downloaded descriptions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::optional<trelk::Version> v = trelk::Version::parseSemVer(text);
  if (v) {
    // What was read prints as text that reads back to the same version.
    boost::optional<trelk::Version> again = trelk::Version::parseSemVer(v->versionString());
    if (!again || again->major != v->major || again->minor != v->minor || again->patch != v->patch ||
        again->prerelease != v->prerelease || again->build != v->build)
      __builtin_trap();
  }
  if (size >= 3) trelk::Version(data[0], data[1], data[2], text.substr(3));
  return 0;
}
