// The configuration file as the user left it: written to a temporary folder, read, applied and
// rewritten; every key and log mask returns to its default before the next input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/configuration.h"
#include "base/log_impl.h"
#include "support/configuration_access.h"

using trelk::test::ConfigurationAccess;

namespace {

std::string g_dir;
const char* const kFileName = "fuzz_config.ini";

void removeDir() {
  ::unlink((g_dir + "/" + kFileName).c_str());
  ::unlink((g_dir + "/" + kFileName + ".tmp").c_str());
  ::rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trelk_fuzz_config_XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
  g_dir = pattern;
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(g_dir + "/" + kFileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  // The file's logSetting changes the log masks; they go back with the keys.
  trelk::LogSetting masks(true);
  trelk::Configuration::instance->readConfigFile(g_dir, true, kFileName);
  ConfigurationAccess::resetToDefaults();
  ConfigurationAccess::setReadDone(false);
  return 0;
}
