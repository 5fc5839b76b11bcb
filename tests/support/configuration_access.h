#pragma once
// Lets tests read modifiable configuration keys without a configuration file.
//
//     trelk::test::ScopedConfigurationLocated located;   // for one test
//     trelk::test::ConfigurationAccess::markLocated();    // for the rest of the process
#include <string>

#include "base/configuration.h"

namespace trelk {
namespace test {

class ConfigurationAccess {
 public:
  // Sets the configuration file path as the file reader does before it parses the file.
  static void setFilePath(const std::string& path) { Configuration::instance->filePath_ = path; }
  static const std::string& filePath() { return Configuration::instance->filePath_; }
  static void markLocated() { setFilePath("test_trelk_config.ini"); }
  static void setReadDone(bool done) { Configuration::instance->readDone_ = done; }
};

// Marks the configuration located for its lifetime and restores the previous state after.
class ScopedConfigurationLocated {
 public:
  ScopedConfigurationLocated() : previous_(ConfigurationAccess::filePath()) { ConfigurationAccess::markLocated(); }
  ~ScopedConfigurationLocated() { ConfigurationAccess::setFilePath(previous_); }
  ScopedConfigurationLocated(const ScopedConfigurationLocated&) = delete;
  ScopedConfigurationLocated& operator=(const ScopedConfigurationLocated&) = delete;

 private:
  std::string previous_;
};

}  // namespace test
}  // namespace trelk
