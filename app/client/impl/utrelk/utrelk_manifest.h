#pragma once
// The manifest of an HTML driver bundle, "manifest.json" at the bundle's root:
//   {"manifest_version": <int32>, "require_session_key": <bool, optional>}
// Other members are ignored; null counts as absent. A bundle without one has the defaults.
#include <cstdint>
#include <memory>
#include <string>

namespace trelk {

struct UTrelkManifest {
  int32_t manifest_version = 0;
  bool require_session_key = false;

  // Fills this record from the file. False with error 2000061 and a message when the file does
  // not read as such a document; fields read before the failure keep their new values. Error and
  // message are untouched on success.
  [[nodiscard]] bool readFromFile(const std::string& path, int& error, std::string& message);
};

typedef std::shared_ptr<UTrelkManifest> UTrelkManifestPtr;

class UTrelkManifestHelper {
 public:
  // `manifest` becomes a new record: the defaults when the device's bundle has no manifest, else
  // its content. False with 2000004 when the user data directory is unusable, 2000038 when the
  // URL has no usable host, or readFromFile's error.
  [[nodiscard]] static bool readManifest(const std::string& deviceUrl, UTrelkManifestPtr& manifest,
                                         int& error, std::string& message);
};

}  // namespace trelk
