#pragma once
// A downloadable zip bundle as the bundle installer sees it: where it comes from, where it is
// unpacked, whether it is there already. Skins and device HTML drivers implement it.
//
// Every getter with an out argument returns false and leaves the argument unchanged when it
// cannot answer. Nothing here throws.
#include <string>

namespace trelk {

// The one rule for a host name that becomes a folder name below the user data directory: not
// empty, not "." or "..", and only letters, digits, '-', '_' and '.'. A name from a URL or a
// device passes it before any path is made of it, so no bundle folder lies outside its parent.
[[nodiscard]] bool isSafeBundleName(const std::string& name);

class BundleDescriptor {
 public:
  virtual ~BundleDescriptor();

  [[nodiscard]] virtual bool getDownloadHost(std::string& host) const = 0;
  // The URL to fetch, an override included.
  [[nodiscard]] virtual bool createDownloadUrl(std::string& url) const = 0;
  // The URL to fetch when the override is not to be used.
  [[nodiscard]] virtual bool createDownloadUrlNoOverride(std::string& url) const = 0;
  // The folder the bundle unpacks into, below baseDir.
  [[nodiscard]] virtual bool getBundleSubDir(const std::string& baseDir,
                                             std::string& dir) const = 0;
  // Where the downloaded zip is kept.
  [[nodiscard]] virtual bool getBundleFilename(const std::string& baseDir,
                                               std::string& file) const = 0;
  [[nodiscard]] virtual bool isInstalled(const std::string& baseDir) const = 0;
  [[nodiscard]] virtual bool hasOverride() const = 0;
  virtual void setOverride(const std::string& url) = 0;
  [[nodiscard]] virtual bool shouldInstall() const = 0;
  virtual void markAsInstalled() = 0;
  [[nodiscard]] virtual bool userConfiguredSkip() const = 0;
};

}  // namespace trelk
