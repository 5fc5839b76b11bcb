#pragma once
// Where a bundle is fetched from: the descriptor's own download URL.
#include <string>

namespace trelk {

class BundleDescriptor;

class GuiRepUrlStrategy {
 public:
  virtual ~GuiRepUrlStrategy();
  // The descriptor's createDownloadUrl.
  virtual bool createGuiRepUrl(std::string& url, const BundleDescriptor& descriptor);
};

}  // namespace trelk
