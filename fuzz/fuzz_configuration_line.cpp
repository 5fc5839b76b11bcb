// One "key=value" line of the configuration file, applied to the store, which is then written
// back as file text; every key returns to its default before the next input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "support/configuration_access.h"

using trelk::test::ConfigurationAccess;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ConfigurationAccess::markLocated();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string keyValue(reinterpret_cast<const char*>(data), size);
  trelk::Configuration& config = *trelk::Configuration::instance;
  if (config.updateItem(1, keyValue)) {
    ConfigurationAccess::impl().setHosts(false);
    config.protocolPrefix();
    std::ostringstream text;
    ConfigurationAccess::impl().updateTo(text);
  }
  ConfigurationAccess::resetToDefaults();
  return 0;
}
