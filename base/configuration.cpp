#include "base/configuration.h"

#include <cstdlib>
#include <iomanip>
#include <sstream>

#include "base/configuration_impl.h"
#include "base/log.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(CONFIG)

namespace trelk {

Configuration* Configuration::instance = nullptr;
unsigned ConfigurationInit::count_ = 0;

const char* const ConfigurationImpl::keyName_[KEY_COUNT] = {
#define TRELK_CONFIG_KEY(name, kind, def, modifiable, secret) #name,
#include "base/configuration_keys.def"
#undef TRELK_CONFIG_KEY
};

namespace {

const bool kSecret[ConfigurationImpl::KEY_COUNT] = {
#define TRELK_CONFIG_KEY(name, kind, def, modifiable, secret) secret,
#include "base/configuration_keys.def"
#undef TRELK_CONFIG_KEY
};

const char* const kCommentLogfileMaxAge =
    "## logfileMaxAge values: 0:none   1:year   2:month  3:day    4:hour\n"
    "##                       5:10-min 6:minute 7:10-sec 8:second\n"
    "## is overriden by a nonzero logfileMaxSize";
const char* const kCommentDeviceDriverInstallation =
    "## deviceDriverInstallation values: automatic (default), always, never, force-default";
const char* const kCommentClientProxyFallbackOverride =
    "## clientProxyFallbackOverride values: 0: no override, >0: force http proxy, <0: disable http "
    "proxy";

ConfigItem* makeItem(ConfigString*, const char* def, bool modifiable) {
  return new ConfigString(def, modifiable);
}
ConfigItem* makeItem(ConfigListInt*, const char* def, bool modifiable) {
  return new ConfigListInt(def, modifiable);
}
template <class Kind>
ConfigItem* makeItem(Kind*, typename Kind::value_type def, bool modifiable) {
  return new Kind(def, modifiable);
}

}  // namespace

bool configurationLocated() { return Configuration::valid(); }

void stopOnEarlyConfigurationRead() {
  TLOG_FATAL << "The configuration file has not yet been read";
  logStack(-1, __FILE__, __LINE__, nullptr, nullptr);
  std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// The store

ConfigurationImpl::ConfigurationImpl() {
  int index = 0;
#define TRELK_CONFIG_KEY(name, kind, def, modifiable, secret) \
  items_[index++].reset(makeItem(static_cast<kind*>(nullptr), def, modifiable));
#define TRELK_CONFIG_URL(name, path, useDownloadHost, modifiable, secret) \
  items_[index++].reset(new ConfigUrlStr(path, useDownloadHost, modifiable));
#include "base/configuration_keys.def"
#undef TRELK_CONFIG_URL
#undef TRELK_CONFIG_KEY

  setHosts(true);
  items_[configkey::logfileMaxAge]->setComment(kCommentLogfileMaxAge);
  items_[configkey::deviceDriverInstallation]->setComment(kCommentDeviceDriverInstallation);
  std::ostringstream version;
  version << "## protocolInitiatorVersion: use 0 to get the default (" << PROTOCOL_VERSION_DEFAULT
          << ")\n"
          << "## protocolResponderVersion: use 0 to accept versions in [" << PROTOCOL_VERSION_LOWEST
          << "-" << PROTOCOL_VERSION_HIGHEST << "]";
  versionComment_ = version.str();
  items_[configkey::protocolResponderVersion]->setComment(versionComment_.c_str());
  items_[configkey::clientProxyFallbackOverride]->setComment(kCommentClientProxyFallbackOverride);
}

ConfigurationImpl::~ConfigurationImpl() = default;

int ConfigurationImpl::keyIndex(const std::string& name) {
  for (int i = 0; i < KEY_COUNT; ++i) {
    if (name == keyName_[i]) return i;
  }
  return -1;
}

bool ConfigurationImpl::isSecret(int index) {
  return index >= 0 && index < KEY_COUNT && kSecret[index];
}

bool ConfigurationImpl::isSecret(const std::string& name) { return isSecret(keyIndex(name)); }

void ConfigurationImpl::setHosts(bool useDefault) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string host = items_[configkey::urlPortalHostName]->toString(useDefault) + "." +
                           items_[configkey::urlPortalDomain]->toString(useDefault);
  static_cast<ConfigString&>(*items_[configkey::urlPortalHost]).setValue(host);
}

void ConfigurationImpl::setUrlPortalHostname(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  items_[configkey::urlPortalHostName]->setFromString(name);
  setHosts(false);
}

void ConfigurationImpl::setUrlPortalDomain(const std::string& domain) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  items_[configkey::urlPortalDomain]->setFromString(domain);
  setHosts(false);
}

void ConfigurationImpl::forceTrelkUrlScheme(const std::string& scheme) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  items_[configkey::urlScheme]->setFromString(scheme);
}

void ConfigurationImpl::forceInstallHtmlDd(const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  items_[configkey::deviceDriverInstallation]->setFromString(value);
}

void ConfigurationImpl::setCheckedVersion(int key, const char* name, unsigned value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (value == 0 || value == PROTOCOL_VERSION_DEFAULT) return;
  TLOG_WARN << name << " changed from " << value << " to " << PROTOCOL_VERSION_DEFAULT;
  items_[key]->setFromString(std::to_string(PROTOCOL_VERSION_DEFAULT));
}

bool ConfigurationImpl::updateFromLine(int lineNo, const std::string& keyValue) {
  const size_t eq = keyValue.find('=');
  if (eq == std::string::npos) {
    TLOG_ERROR << "No '=' found in keyValue/item " << lineNo;
    return false;
  }
  const std::string key = strip(keyValue.substr(0, eq), " ");
  std::string value = strip(keyValue.substr(eq + 1), " ");
  const int index = keyIndex(key);
  if (index < 0) {
    TLOG_ERROR << "Line/item " << lineNo << ": Key " << LogUtil::quoted(key) << " is invalid";
    return false;
  }
  ConfigItem& it = *items_[index];
  if (!it.isModifiable()) {
    TLOG_ERROR << "Line/item " << lineNo << ": Key " << key << " is NOT modifyable";
    return false;
  }
  // Secret values stay out of the log.
  const bool secret = isSecret(index);
  const std::string given = value;
  // A host may apply entries while engine threads read keys; the item changes under the lock.
  ConfigUpdate result;
  std::string saved;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    result = static_cast<ConfigUpdate>(it.updateWithString(value));
    if (result == ConfigUpdate::Changed) saved = it.asSaveString(false);
  }
  switch (result) {
    case ConfigUpdate::Refused:
      TLOG_ERROR << "Line/item " << lineNo << ": Key " << key << " has an invalid value '"
                 << (secret ? std::string("****") : LogUtil::quoted(given)) << "'";
      return false;
    case ConfigUpdate::Unchanged:
      if (Log::enabled(Log::CONFIG, LogMask::TRACE)) {
        Log entry;
        if (entry.hasEntry()) {
          entry.getEntry() << "Configuration   " << std::setw(23) << key << " = "
                           << (secret ? "****" : LogUtil::quoted(value));
        }
      }
      return true;
    case ConfigUpdate::Changed:
      break;
  }
  if (Log::enabled(Log::CONFIG, LogMask::TRACE)) {
    Log entry;
    if (entry.hasEntry()) {
      if (secret) {
        entry.getEntry() << "Configuration * " << std::setw(23) << key << " = **** (default: ****)";
      } else {
        entry.getEntry() << "Configuration * " << std::setw(23) << key << " = "
                         << LogUtil::quoted(saved) << " (default: " << LogUtil::quoted(value)
                         << ")";
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The facade

Configuration::Configuration() : impl_(new ConfigurationImpl), readDone_(false) {}

Configuration::~Configuration() = default;

void Configuration::forceDelete() {
  delete instance;
  instance = nullptr;
}

#define TRELK_CONFIG_KEY(name, kind, def, modifiable, secret)   \
  kind::value_type Configuration::name(bool useDefault) const { \
    return impl_->get<kind>(configkey::name, useDefault);       \
  }
#include "base/configuration_keys.def"
#undef TRELK_CONFIG_KEY

const std::string& Configuration::dataDir(bool) const {
  static const std::string name("Trelk");
  return name;
}

std::string Configuration::defaultConfigFileName() const { return "trelk_config.ini"; }

std::string Configuration::protocolPrefix() const { return urlScheme(false) + "://"; }

void Configuration::setUrlPortalHostname(const std::string& name) {
  impl_->setUrlPortalHostname(name);
}

void Configuration::setUrlPortalDomain(const std::string& domain) {
  impl_->setUrlPortalDomain(domain);
}

void Configuration::forceUrlScheme(std::string scheme) { impl_->forceTrelkUrlScheme(scheme); }

void Configuration::forceInstallHtmlDd(const std::string& value) {
  impl_->forceInstallHtmlDd(value);
}

bool Configuration::valid() { return instance != nullptr && !instance->filePath_.empty(); }

bool Configuration::readFromFile() { return instance != nullptr && instance->readDone_; }

bool Configuration::updateItem(int lineNo, const std::string& keyValue) {
  return impl_->updateFromLine(lineNo, keyValue);
}

void Configuration::updateItems(const std::vector<std::string>& keyValues) {
  int lineNo = 1;
  for (const std::string& keyValue : keyValues) impl_->updateFromLine(lineNo++, keyValue);
}

// ---------------------------------------------------------------------------------------------
// Lifetime

ConfigurationInit::ConfigurationInit() {
  if (count_++ == 0) Configuration::instance = new Configuration();
}

ConfigurationInit::~ConfigurationInit() { --count_; }

ConfigurationCleaner::~ConfigurationCleaner() { Configuration::forceDelete(); }

}  // namespace trelk
