// Driver manifests: "manifest.json" of a downloaded HTML driver bundle.
// Properties: no crash or exception; a failure carries 2000061 and a message, a success neither.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "app/client/impl/utrelk/utrelk_manifest.h"

namespace {

const std::string& manifestPath() {
  static const std::string path = "/tmp/fuzz_manifest." + std::to_string(getpid()) + ".json";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(manifestPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  trelk::UTrelkManifest manifest;
  int error = 0;
  std::string message;
  if (manifest.readFromFile(manifestPath(), error, message)) {
    if (error != 0 || !message.empty()) __builtin_trap();
  } else if (error != 2000061 || message.empty()) {
    __builtin_trap();
  }
  return 0;
}
