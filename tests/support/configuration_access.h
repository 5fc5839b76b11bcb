#pragma once
// Lets tests read modifiable configuration keys without a configuration file.
//
//     trelk::test::ScopedConfigurationLocated located;   // for one test
//     trelk::test::ConfigurationAccess::markLocated();    // for the rest of the process
// Tests that change keys put them back with ConfigurationAccess::resetToDefaults(), or run on
// a ScopedFreshConfiguration.
#include <mutex>
#include <string>

#include "base/configuration.h"
#include "base/configuration_impl.h"

namespace trelk {
namespace test {

class ConfigurationAccess {
 public:
  // Sets the configuration file path as the file reader does before it parses the file.
  static void setFilePath(const std::string& path) { Configuration::instance->filePath_ = path; }
  static const std::string& filePath() { return Configuration::instance->filePath_; }
  static void markLocated() { setFilePath("test_trelk_config.ini"); }
  static void setReadDone(bool done) { Configuration::instance->readDone_ = done; }
  static ConfigurationImpl& impl() { return *Configuration::instance->impl_; }
  // Every key back at its built-in default, the portal host derived again.
  static void resetToDefaults() {
    ConfigurationImpl& store = impl();
    std::lock_guard<std::recursive_mutex> lock(store.mutex());
    for (int i = 0; i < ConfigurationImpl::KEY_COUNT; ++i) {
      ConfigItem& item = store.item(i);
      item.setFromString(item.asSaveString(true));
    }
    store.setHosts(false);
  }
};

// Marks the configuration located for its lifetime and restores the previous state after.
class ScopedConfigurationLocated {
 public:
  ScopedConfigurationLocated() : previous_(ConfigurationAccess::filePath()) {
    ConfigurationAccess::markLocated();
  }
  ~ScopedConfigurationLocated() { ConfigurationAccess::setFilePath(previous_); }
  ScopedConfigurationLocated(const ScopedConfigurationLocated&) = delete;
  ScopedConfigurationLocated& operator=(const ScopedConfigurationLocated&) = delete;

 private:
  std::string previous_;
};

// A configuration made anew for its lifetime and anew again after it: every key at its
// default, neither located nor read, whatever earlier tests of the process left behind.
class ScopedFreshConfiguration {
 public:
  ScopedFreshConfiguration() { renew(); }
  ~ScopedFreshConfiguration() { renew(); }
  ScopedFreshConfiguration(const ScopedFreshConfiguration&) = delete;
  ScopedFreshConfiguration& operator=(const ScopedFreshConfiguration&) = delete;

  static void renew() {
    Configuration::forceDelete();
    Configuration::instance = new Configuration();
  }
};

}  // namespace test
}  // namespace trelk
