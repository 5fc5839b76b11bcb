#include "app/client/impl/guirep/gui_rep_url_strategy.h"

#include "app/client/impl/utrelk/bundle_descriptor.h"

namespace trelk {

GuiRepUrlStrategy::~GuiRepUrlStrategy() = default;

bool GuiRepUrlStrategy::createGuiRepUrl(std::string& url, const BundleDescriptor& descriptor) {
  return descriptor.createDownloadUrl(url);
}

}  // namespace trelk
