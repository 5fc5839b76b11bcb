#pragma once
// The HTML driver bundle of one device: where it is downloaded from, where it is installed below
// the user data directory, and whether the user lets it be installed. Made for a device URL (only
// its host counts) with the hardware version and the driver URL the device reported.
//
// Installed bundle, below <baseDir>/html_dd/<host> (host: the URL's, or forceGuiRepHost):
//   html_device_driver.zip      the downloaded bundle
//   trelk/utrelk_queries.xml    the interface definition
//   static/                     pages and templates
//   firmware/                   firmware the driver offers
//   manifest.json               optional manifest
//
// Getters with an out argument return false and leave it unchanged when they cannot answer.
// Nothing here throws. A descriptor is a small value; one thread uses it at a time.
#include <memory>
#include <string>

#include "app/client/impl/utrelk/bundle_descriptor.h"

namespace trelk {

class HtmlDeviceDriverDescriptor;
typedef std::shared_ptr<HtmlDeviceDriverDescriptor> HtmlDeviceDriverDescriptorPtr;

class HtmlDeviceDriverDescriptor : public BundleDescriptor {
 public:
  // A descriptor without override; never null.
  static HtmlDeviceDriverDescriptorPtr createForUrl(const std::string& deviceUrl,
                                                    const std::string& hwVersion);
  // Language and user agent come from the environment; never null.
  static HtmlDeviceDriverDescriptorPtr createForUrlWithOverride(const std::string& deviceUrl,
                                                                const std::string& hwVersion,
                                                                const std::string& override);

  // The override is the device's word: only an http or https URL is kept.
  HtmlDeviceDriverDescriptor(const std::string& deviceUrl, const std::string& language,
                             const std::string& userAgent, const std::string& hwVersion,
                             const std::string& override);
  ~HtmlDeviceDriverDescriptor() override;

  // The host of the device URL, whatever the override and forceGuiRepHost say.
  bool getDownloadHost(std::string& host) const override;
  // A file override as it is; else the override's or the device's "/html_dd", with the query.
  bool createDownloadUrl(std::string& url) const override;
  // The device's "/html_dd" with the query, whatever the override.
  bool createDownloadUrlNoOverride(std::string& url) const override;
  // <baseDir>/html_dd/<host>; false (logged) when the host is missing or no plain name.
  bool getBundleSubDir(const std::string& baseDir, std::string& dir) const override;
  bool getBundleFilename(const std::string& baseDir, std::string& file) const override;
  // The interface definition's folder is a directory and the definition exists.
  bool isInstalled(const std::string& baseDir) const override;
  bool hasOverride() const override;
  // Unchecked: the engine's own fallback, such as the default bundle's file URL.
  void setOverride(const std::string& url) override;
  bool shouldInstall() const override;
  void markAsInstalled() override;
  // deviceDriverInstallation is "never".
  bool userConfiguredSkip() const override;

  virtual std::string deviceUrl() const;
  virtual std::string language() const;
  virtual std::string userAgent() const;
  virtual std::string htmlddUrlOverride() const;
  std::string hwVersion() const { return hwVersion_; }

  // The override begins with "file://".
  bool hasFileOverride() const;
  // "http://" + host + "/html_dd".
  static std::string createDefaultBase(const std::string& host);
  // base + "?lang=..&userAgent=..&clientVersion=..&hwVersion=..", each value percent-encoded.
  std::string createHttpUrl(const std::string& base) const;
  // Empties an override that is not an http or https URL.
  void removeInvalidOverride();

  bool getTrelkSubDirName(const std::string& baseDir, std::string& dir) const;
  bool getStaticSubDirName(const std::string& baseDir, std::string& dir) const;
  bool getModelFileName(const std::string& baseDir, std::string& file) const;
  // As the others, and error = 2000038 when the bundle folder cannot be worked out.
  bool getManifestFileName(const std::string& baseDir, std::string& file, int& error) const;
  bool getFirmwareSubDirName(const std::string& baseDir, std::string& dir) const;

  // The device now reports another hardware version or driver URL.
  bool changed(const HtmlDeviceDriverDescriptor& other) const;

 private:
  // The bundle folder followed by `suffix`.
  bool bundlePath(const std::string& baseDir, const char* suffix, std::string& out) const;

  std::string deviceUrl_;
  std::string language_;
  std::string userAgent_;
  std::string hwVersion_;
  std::string htmlddUrlOverride_;
};

}  // namespace trelk
