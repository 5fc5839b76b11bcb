#pragma once
// When each bundle was last installed, so that one bundle is downloaded at most once per
// htmlDeviceDriverCacheTimeout seconds. Keyed by the descriptor's bundle folder below an empty
// base ("/skins/trelk"); memory only. The process-wide instance reads the system's UTC seconds;
// tests make their own on a clock of theirs.
//
// Thread-safe: one mutex guards the map and the per-bundle locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/trelk_singleton.h"

namespace trelk {

class BundleDescriptor;

class BundleInstallHistory : public Singleton<BundleInstallHistory> {
 public:
  // UTC seconds since the epoch.
  typedef std::function<int64_t()> UtcSeconds;

  BundleInstallHistory();
  explicit BundleInstallHistory(UtcSeconds now);
  ~BundleInstallHistory();
  BundleInstallHistory(const BundleInstallHistory&) = delete;
  BundleInstallHistory& operator=(const BundleInstallHistory&) = delete;

  // False when the descriptor gives no key; true for a bundle never installed, or installed more
  // than htmlDeviceDriverCacheTimeout seconds ago (read now; equal is too early).
  [[nodiscard]] bool shouldInstall(const BundleDescriptor& descriptor);
  // Records now for the bundle; false when the descriptor gives no key.
  bool updateTimeStamp(const BundleDescriptor& descriptor);
  // The lock that serialises the installs of the bundle (null when it gives no key); it lives
  // while someone holds it.
  std::shared_ptr<std::mutex> bundleLock(const BundleDescriptor& descriptor);

  static int64_t systemUtcSeconds();

 private:
  static bool bundleKey(const BundleDescriptor& descriptor, std::string& key);

  const UtcSeconds now_;
  std::mutex mutex_;
  std::map<std::string, int64_t> installed_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace trelk
