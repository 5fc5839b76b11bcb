#pragma once
// The firmware that a device's installed HTML driver bundle offers: the folder
// <data dir>/html_dd/<host>/firmware with "version.txt" and "firmware.bin", and the comparison of
// its version with the one the device runs. Made per request; one thread uses it.
#include <string>
#include <vector>

namespace trelk {

class HtmlDdBasedFirmwareUpdate {
 public:
  // The scheme of the placeholder URL that names the host to the driver descriptor.
  static constexpr const char* kPlaceholderScheme = "firmware://";

  explicit HtmlDdBasedFirmwareUpdate(const std::string& host) : host_(host) {}

  // False when the data directory cannot be resolved or the host names no bundle folder (the
  // descriptor refuses "..", "a/b" and the like); out strings then untouched.
  bool firmwareSubdir(std::string& dir) const;
  bool versionFilename(std::string& path) const;
  bool firmwareFilename(std::string& path) const;
  // The bundle firmware's version, blanks, tabs, CR and LF around it removed; read once. False
  // when either file is missing or cannot be read.
  bool version(std::string& v);
  // -1, 0, 1 as version a is lower than, equal to or higher than b, part by part numerically
  // ("1.2" equals "1.2.0"). Throws boost::bad_lexical_cast for a part that is no 32-bit integer.
  static int versionCmp(const std::string& a, const std::string& b);
  // Appends "0" parts until there are n.
  static void resizeVersionTupple(std::vector<std::string>& parts, size_t n);
  // The bundle's firmware is newer than `currentVersion`.
  bool shouldInstall(const std::string& currentVersion);

 private:
  std::string cachedVersion_;
  bool versionRead_ = false;
  std::string host_;
};

}  // namespace trelk
