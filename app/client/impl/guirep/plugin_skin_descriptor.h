#pragma once
// The bundle of one web UI skin: "skin.zip", unpacked below <baseDir>/skins/<skin name>, and
// counted as installed once its "templates/version.tpt" exists. The download URL is an "http(s)://"
// address or a "file://" path (the override).
#include <string>

#include "app/client/impl/utrelk/bundle_descriptor.h"

namespace trelk {

class PluginSkinDescriptor : public BundleDescriptor {
 public:
  PluginSkinDescriptor(const std::string& skinName, const std::string& downloadUrl);
  ~PluginSkinDescriptor() override;

  // The host of the download URL.
  bool getDownloadHost(std::string& host) const override;
  // The download URL, whatever it is.
  bool createDownloadUrl(std::string& url) const override;
  bool createDownloadUrlNoOverride(std::string& url) const override;
  // baseDir + "/skins/" + skin name; false for a skin name that is no safe bundle name.
  bool getBundleSubDir(const std::string& baseDir, std::string& dir) const override;
  // The sub dir + "/skin.zip".
  bool getBundleFilename(const std::string& baseDir, std::string& file) const override;
  bool isInstalled(const std::string& baseDir) const override;
  // The download URL begins with "file://".
  bool hasOverride() const override;
  void setOverride(const std::string& url) override;
  // Until markAsInstalled: a descriptor installs once.
  bool shouldInstall() const override;
  void markAsInstalled() override;
  bool userConfiguredSkip() const override { return false; }

  const std::string& skinName() const { return skinName_; }

 private:
  std::string skinName_;
  std::string downloadUrl_;
  bool installed_ = false;
};

}  // namespace trelk
