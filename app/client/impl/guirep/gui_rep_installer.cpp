#include "app/client/impl/guirep/gui_rep_installer.h"

#include "app/client/impl/guirep/bundle_install_history.h"
#include "app/client/impl/guirep/gui_rep_retriever.h"
#include "app/client/impl/utrelk/bundle_descriptor.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace trelk {

GuiRepInstaller::GuiRepInstaller() = default;

GuiRepInstaller::GuiRepInstaller(BundleInstallHistory& history) : history_(&history) {}

GuiRepInstaller::GuiRepInstaller(BundleInstallHistory& history, const CurlSettings& transport)
    : history_(&history), transport_(transport) {}

BundleInstallHistory& GuiRepInstaller::history() {
  return history_ ? *history_ : *BundleInstallHistory::accessInstance(false);
}

bool GuiRepInstaller::install(const std::string& baseDir, std::shared_ptr<BundleDescriptor> descriptor, int& error,
                              std::string& message, bool& updated, bool force) {
  if (!descriptor) {
    error = Event::GUIREP_INSTALL_FAILED;
    message = "No bundle descriptor";
    return false;
  }
  if (descriptor->userConfiguredSkip()) {
    TLOG_DEBUG << "Bundle installation skipped due to configuration setting";
    updated = false;
    return true;
  }
  if (!descriptor->shouldInstall()) {
    TLOG_DEBUG << "Descriptor indicated bundle should be skipped";
    return true;
  }
  BundleInstallHistory& installs = history();
  // Two installs of one bundle would write one ".tmp" and unpack into one folder at once.
  const std::shared_ptr<std::mutex> bundleLock = installs.bundleLock(*descriptor);
  std::unique_lock<std::mutex> serialised;
  if (bundleLock) serialised = std::unique_lock<std::mutex>(*bundleLock);
  if (!force && Configuration::instance->deviceDriverInstallation(false) != "always" &&
      !installs.shouldInstall(*descriptor)) {
    TLOG_DEBUG << "GUI bundle not installed for now, too little time passed since previous download";
    return true;
  }
  GuiRepRetriever retriever(nullptr, transport_ ? *transport_ : CurlSettings::fromConfiguration());
  if (!retriever.installGuiRep(*descriptor, baseDir, error, message, updated)) {
    TLOG_WARN << "GUI bundle installation failed";
    return false;
  }
  (void)installs.updateTimeStamp(*descriptor);
  descriptor->markAsInstalled();
  TLOG_DEBUG << "GUI bundle installed";
  return true;
}

bool GuiRepInstaller::installWithFallback(const std::string& baseDir, std::shared_ptr<BundleDescriptor> descriptor,
                                          const std::string& fallbackUrl, int& error, std::string& message,
                                          bool& updated, bool force) {
  if (install(baseDir, descriptor, error, message, updated, force)) return true;
  if (!descriptor) return false;
  TLOG_TRACE << "Attempt to install fallback html dd before giving up";
  descriptor->setOverride(fallbackUrl);
  return install(baseDir, descriptor, error, message, updated, false);
}

}  // namespace trelk
