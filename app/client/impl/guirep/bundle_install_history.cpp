#include "app/client/impl/guirep/bundle_install_history.h"

#include <chrono>

#include "app/client/impl/utrelk/bundle_descriptor.h"
#include "base/configuration.h"

namespace trelk {

BundleInstallHistory::BundleInstallHistory() : BundleInstallHistory(&BundleInstallHistory::systemUtcSeconds) {}

BundleInstallHistory::BundleInstallHistory(UtcSeconds now) : now_(std::move(now)) {}

BundleInstallHistory::~BundleInstallHistory() = default;

int64_t BundleInstallHistory::systemUtcSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool BundleInstallHistory::bundleKey(const BundleDescriptor& descriptor, std::string& key) {
  return descriptor.getBundleSubDir("", key);
}

bool BundleInstallHistory::shouldInstall(const BundleDescriptor& descriptor) {
  std::string key;
  if (!bundleKey(descriptor, key)) return false;
  const int64_t timeout = Configuration::instance->htmlDeviceDriverCacheTimeout(false);
  const int64_t now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = installed_.find(key);
  return entry == installed_.end() || now - entry->second > timeout;
}

bool BundleInstallHistory::updateTimeStamp(const BundleDescriptor& descriptor) {
  std::string key;
  if (!bundleKey(descriptor, key)) return false;
  const int64_t now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  installed_[key] = now;
  return true;
}

std::shared_ptr<std::mutex> BundleInstallHistory::bundleLock(const BundleDescriptor& descriptor) {
  std::string key;
  if (!bundleKey(descriptor, key)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<std::mutex> held = locks_[key].lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    locks_[key] = held;
  }
  // Drop the entries of bundles nobody installs any more.
  for (auto it = locks_.begin(); it != locks_.end();) {
    it = it->second.expired() ? locks_.erase(it) : std::next(it);
  }
  return held;
}

}  // namespace trelk
