#pragma once
// The process-wide configuration: 156 typed keys, each with a built-in default and a flag that
// says whether the configuration file may change it. Code reads a key as
//     trelk::Configuration::instance->timeoutCP(false)
// where true gives the built-in default. A modifiable key may be read only once the
// configuration file has been located (its path set); reading one earlier ends the process.
#include <memory>
#include <string>
#include <vector>

#include "base/configuration_items.h"

namespace trelk {

// Item indices, in key order.
namespace configkey {
enum Index : int {
#define TRELK_CONFIG_KEY(name, kind, def, modifiable, secret) name,
#include "base/configuration_keys.def"
#undef TRELK_CONFIG_KEY
  COUNT
};
}  // namespace configkey

class ConfigurationImpl;

namespace test {
class ConfigurationAccess;
}

class Configuration {
 public:
  // Made by the first ConfigurationInit during static initialisation; never destroyed by the
  // engine itself.
  static Configuration* instance;

  Configuration();
  ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  static void forceDelete();

  // One accessor per key, named after it: the default when `useDefault`, else the value.
#define TRELK_CONFIG_KEY(name, kind, def, modifiable, secret) kind::value_type name(bool useDefault) const;
#include "base/configuration_keys.def"
#undef TRELK_CONFIG_KEY

  // The name of the engine's data directory, not a key: readable at any time.
  const std::string& dataDir(bool useDefault) const;
  std::string defaultConfigFileName() const;
  // urlScheme followed by "://".
  std::string protocolPrefix() const;

  // The portal's host label and domain; urlPortalHost follows them.
  void setUrlPortalHostname(const std::string& name);
  void setUrlPortalDomain(const std::string& domain);
  void forceUrlScheme(std::string scheme);
  void forceInstallHtmlDd(const std::string& value);

  // The configuration file has been located (its path is set).
  static bool valid();
  // Reading the configuration file has finished.
  static bool readFromFile();

  // Applies "key=value" as one line of the configuration file would be; false when refused.
  bool updateItem(int lineNo, const std::string& keyValue);
  // Applies each text in order, numbered from 1.
  void updateItems(const std::vector<std::string>& keyValues);

  // The configuration file: locate, read, apply and rewrite; defined with the file code.
  bool readConfigFile(const std::string& dir, bool force, const std::string& fileName);
  bool readDefaultConfigFile();
  bool writeConfigFile();

 private:
  friend class test::ConfigurationAccess;

  std::unique_ptr<ConfigurationImpl> impl_;
  std::string filePath_;  // empty until the configuration file is located
  bool readDone_;
};

// Nifty counter: every file that includes this header holds one, so the configuration exists
// before any static object of such a file is constructed.
class ConfigurationInit {
 public:
  ConfigurationInit();
  ~ConfigurationInit();

 private:
  static unsigned count_;
};

static ConfigurationInit configurationInit_;

// A host that wants the configuration freed at exit declares one of these.
class ConfigurationCleaner {
 public:
  ConfigurationCleaner() {}
  ~ConfigurationCleaner();
};

}  // namespace trelk
