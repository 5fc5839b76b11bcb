#pragma once
// The store behind Configuration: one item per key under one recursive mutex.
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "base/configuration.h"

namespace trelk {

class ConfigurationImpl {
 public:
  static constexpr int KEY_COUNT = configkey::COUNT;
  // The key names in item order; case-sensitive.
  static const char* const keyName_[KEY_COUNT];

  // The protocol version 0 stands for, and the range of versions accepted.
  static constexpr unsigned PROTOCOL_VERSION_DEFAULT = 2;
  static constexpr unsigned PROTOCOL_VERSION_LOWEST = 2;
  static constexpr unsigned PROTOCOL_VERSION_HIGHEST = 2;

  ConfigurationImpl();
  ~ConfigurationImpl();
  ConfigurationImpl(const ConfigurationImpl&) = delete;
  ConfigurationImpl& operator=(const ConfigurationImpl&) = delete;

  // The index of the key named exactly `name`, or -1.
  static int keyIndex(const std::string& name);
  // Keys whose values must never be shown (log, pages, reports).
  static bool isSecret(int index);
  static bool isSecret(const std::string& name);

  // The item of a key; index in [0, KEY_COUNT).
  ConfigItem& item(int index) const { return *items_[index]; }
  std::recursive_mutex& mutex() const { return mutex_; }

  // A key's value (or default) under the lock, as a copy.
  template <class Kind>
  typename Kind::value_type get(int index, bool useDefault) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<const Kind&>(*items_[index]).getValue(useDefault);
  }

  void setUrlPortalHostname(const std::string& name);
  void setUrlPortalDomain(const std::string& domain);
  void forceTrelkUrlScheme(const std::string& scheme);
  void forceInstallHtmlDd(const std::string& value);
  // urlPortalHost = urlPortalHostName "." urlPortalDomain.
  void setHosts(bool useDefault);
  // Any value other than 0 and the default version becomes the default version, with a warning.
  void setCheckedVersion(int key, const char* name, unsigned value);

  // One "key=value" entry of the configuration file; false when it was refused.
  bool updateFromLine(int lineNo, const std::string& keyValue);
  // Reading and writing the whole file text; defined with the file code.
  bool updateFrom(std::istream& in);
  bool updateTo(std::ostream& out);

  void showActualValues() {}

 private:
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<ConfigItem> items_[KEY_COUNT];
  std::string versionComment_;
};

}  // namespace trelk
