#include "app/client/impl/magic/utrelk/html_dd_manager.h"

#include <exception>
#include <utility>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/guirep/gui_rep_installer.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/html_dd_manager_impl.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace trelk {
namespace {

const char kForceDefault[] = "force-default";
const char kNever[] = "never";

bool userDataDir(std::string& dir) {
  return Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false));
}

// A device URL as log lines show it: the session key and other secrets masked.
std::string shown(const std::string& url) { return MagicParameters::maskedUrl(url); }

// The URL's host; false (logged) when it has none.
bool hostOf(const std::string& url, std::string& host) {
  if (HttpUtils::extractHostFromUrl(url, host) && !host.empty()) return true;
  TLOG_ERROR << shown(url) << " is not a valid url, it has no host part";
  return false;
}

}  // namespace

HtmlDDManager::HtmlDDManager(const std::string& name, const std::shared_ptr<SessionInterface>& session) {
  TLOG_TRACE << "+HtmlDDManager ctor: " << name;
  impl_ = std::make_shared<HtmlDDManagerImpl>(name, session, nullptr);
  impl_->start();
}

HtmlDDManager::HtmlDDManager(const std::string& name, const std::shared_ptr<SessionInterface>& session,
                             BundleInstallHistory& history) {
  TLOG_TRACE << "+HtmlDDManager ctor: " << name;
  impl_ = std::make_shared<HtmlDDManagerImpl>(name, session, &history);
  impl_->start();
}

HtmlDDManager::~HtmlDDManager() {
  TLOG_TRACE << "+HtmlDDManager dtor";
  impl_->shutdown();
}

void HtmlDDManager::stop() { impl_->shutdown(); }

void HtmlDDManager::bundleChanged(const std::string& host) { impl_->forget(host); }

HtmlDeviceDriverPtr HtmlDDManager::getHtmlDeviceDriver(const std::string& url, int& error, std::string& message) {
  return impl_->getHtmlDeviceDriver(url, error, message);
}

HtmlDeviceDriverDescriptorPtr HtmlDDManager::descriptorFromConnection(
    const std::shared_ptr<UTrelkConnectionManager>& connections, const std::string& url,
    const std::string& host) {
  std::shared_ptr<UTrelkConnectionWrapperInterface> connection;
  if (connections) connection = connections->getConnection(host);
  if (connection) {
    return HtmlDeviceDriverDescriptor::createForUrlWithOverride(url, connection->microVersion(),
                                                                connection->customUrl());
  }
  TLOG_WARN << "No cached connection for " << host
            << " - any HTML DD override directive from device has been lost and default HTML DD "
               "will be used";
  return HtmlDeviceDriverDescriptor::createForUrl(url, "");
}

HtmlDDManagerImpl::HtmlDDManagerImpl(const std::string& name, std::weak_ptr<SessionInterface> session,
                                     BundleInstallHistory* history)
    : session_(std::move(session)), refreshQueue_(name), history_(history) {}

HtmlDDManagerImpl::~HtmlDDManagerImpl() {
  // Only reached once the refresher has ended or been let go on its own thread.
  if (refresherThread_.joinable()) refresherThread_.detach();
}

void HtmlDDManagerImpl::start() {
  const std::string mode = Configuration::instance->deviceDriverInstallation(false);
  if (mode == kForceDefault || mode == kNever) {
    backgroundRefresh_ = false;
    TLOG_INFO << "Background check for HTML DD updates disabled as per configuration";
    return;
  }
  backgroundRefresh_ = true;
  // The thread owns a share of the state: the manager may go away on this very thread.
  std::shared_ptr<HtmlDDManagerImpl> self = shared_from_this();
  refresherThread_ = std::thread([self] { self->refresher(); });
}

void HtmlDDManagerImpl::shutdown() {
  stop();
  if (!refresherThread_.joinable()) return;
  if (refresherThread_.get_id() == std::this_thread::get_id()) {
    refresherThread_.detach();
  } else {
    refresherThread_.join();
  }
}

void HtmlDDManagerImpl::stop() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  stopFlag_ = true;
  refreshQueue_.stop();
}

bool HtmlDDManagerImpl::stopRequested() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return stopFlag_;
}

void HtmlDDManagerImpl::forget(const std::string& host) {
  HtmlDeviceDriverPtr dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(cacheMutex_);
  const auto found = cache_.find(host);
  if (found == cache_.end()) return;
  dropped = found->second;
  cache_.erase(found);
  TLOG_INFO << "Cached HTML dd dropped for host " << host << ": its bundle changed";
}

void HtmlDDManagerImpl::queueForCheck(const HtmlDeviceDriverPtr& driver) {
  // After a stop nobody pops the queue.
  if (!backgroundRefresh_ || stopRequested() || driver->queued_.exchange(true)) return;
  refreshQueue_.push(driver);
}

HtmlDeviceDriverPtr HtmlDDManagerImpl::getHtmlDeviceDriver(const std::string& url, int& error,
                                                           std::string& message) {
  if (HtmlDeviceDriverPtr driver = lookup(url)) {
    queueForCheck(driver);
    TLOG_TRACE << "Using cached html dd for " << shown(url);
    return driver;
  }
  HtmlDeviceDriverPtr driver = makeHtmlDeviceDriverAndUpdate(url, error, message);
  if (!driver) return driver;
  std::string host;
  if (!hostOf(url, host)) return HtmlDeviceDriverPtr();
  std::lock_guard<std::mutex> lock(cacheMutex_);
  cache_[host] = driver;
  TLOG_TRACE << "Created and cached html dd for " << host;
  return driver;
}

HtmlDeviceDriverPtr HtmlDDManagerImpl::lookup(const std::string& url) {
  std::string host;
  if (!hostOf(url, host)) return HtmlDeviceDriverPtr();
  HtmlDeviceDriverPtr dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(cacheMutex_);
  const auto found = cache_.find(host);
  if (found == cache_.end()) return HtmlDeviceDriverPtr();
  const HtmlDeviceDriverPtr& driver = found->second;
  if (!driver->descriptor()->isInstalled(driver->dataDir())) {
    dropped = driver;
    cache_.erase(found);
    TLOG_INFO << "Cached HTML dd was removed for host " << host;
    return HtmlDeviceDriverPtr();
  }
  TLOG_TRACE << "Using HTML DD " << static_cast<const void*>(driver.get());
  return driver;
}

HtmlDeviceDriverDescriptorPtr HtmlDDManagerImpl::makeHtmlDeviceDriverDescriptor(const std::string& url) {
  std::string host;
  if (!HttpUtils::extractHostFromUrl(url, host) || host.empty()) return HtmlDeviceDriverDescriptorPtr();
  // Declared before the lock: when this is the session's last reference, the session (and with
  // it the manager, which takes stateMutex_ to stop) goes only after the lock is released.
  std::shared_ptr<SessionInterface> session;
  std::lock_guard<std::mutex> lock(stateMutex_);
  session = session_.lock();
  return HtmlDDManager::descriptorFromConnection(
      session ? session->utrelkConnectionManager() : nullptr, url, host);
}

bool HtmlDDManagerImpl::updateOne(const HtmlDeviceDriverDescriptorPtr& descriptor, int& error) {
  bool updated = false;
  return updateOne(descriptor, error, updated);
}

bool HtmlDDManagerImpl::updateOne(const HtmlDeviceDriverDescriptorPtr& descriptor, int& error, bool& updated) {
  updated = false;
  std::string dataDir;
  if (!userDataDir(dataDir)) {
    error = Event::DATA_DIR_ACCESS_ERROR;
    return false;
  }
  if (Configuration::instance->deviceDriverInstallation(false) == kForceDefault) {
    return installDefaultHtmlDd(descriptor, updated);
  }
  GuiRepInstaller installer = history_ ? GuiRepInstaller(*history_) : GuiRepInstaller();
  std::string message;
  std::string defaultUrl;
  if (MagicContext::getDefaultHtmlDdAsFileUrl(descriptor->deviceUrl(), defaultUrl)) {
    if (installer.installWithFallback(dataDir, descriptor, defaultUrl, error, message, updated, false)) return true;
    TLOG_ERROR << "guirep install failed" << error << " " << message;
    return false;
  }
  if (installer.install(dataDir, descriptor, error, message, updated, false)) return true;
  TLOG_ERROR << "html dd installation for " << shown(descriptor->deviceUrl()) << " failed. ec=" << error << " [" << message
             << "]";
  return false;
}

bool HtmlDDManagerImpl::installDefaultHtmlDd(const HtmlDeviceDriverDescriptorPtr& descriptor, bool& updated) {
  std::string dataDir;
  std::string defaultUrl;
  if (!userDataDir(dataDir) || !MagicContext::getDefaultHtmlDdAsFileUrl(descriptor->deviceUrl(), defaultUrl)) {
    TLOG_ERROR << "Force default config option set but no default html dd bundle found for "
               << shown(descriptor->deviceUrl());
    return false;
  }
  descriptor->setOverride(defaultUrl);
  int error = 0;
  std::string message;
  GuiRepInstaller installer = history_ ? GuiRepInstaller(*history_) : GuiRepInstaller();
  if (installer.install(dataDir, descriptor, error, message, updated, false)) return true;
  TLOG_ERROR << "html dd installation of default for " << shown(descriptor->deviceUrl()) << " failed. ec=" << error << " ["
             << message << "]";
  return false;
}

bool HtmlDDManagerImpl::existsOnFilesystem(const std::string& url, int& error) {
  std::string dataDir;
  if (!userDataDir(dataDir)) {
    error = Event::DATA_DIR_ACCESS_ERROR;
    return false;
  }
  const HtmlDeviceDriverDescriptorPtr descriptor = HtmlDeviceDriverDescriptor::createForUrl(url, "");
  std::string host;
  if (!hostOf(url, host)) {
    error = Event::INVALID_URL;
    return false;
  }
  if (descriptor->isInstalled(dataDir)) {
    TLOG_TRACE << "HTML DD cached on filesystem for " << shown(url);
    return true;
  }
  error = Event::GUIREP_BAD_STRUCTURE;
  TLOG_INFO << "Installation necessary as no HTML device driver cached on filesystem for url " << shown(url);
  return false;
}

HtmlDeviceDriverDescriptorPtr HtmlDDManagerImpl::makeHtmlDeviceDriverDescriptorAndUpdate(const std::string& url,
                                                                                         int& error,
                                                                                         std::string& /*message*/) {
  HtmlDeviceDriverDescriptorPtr descriptor = makeHtmlDeviceDriverDescriptor(url);
  if (!descriptor || !updateOne(descriptor, error) || !existsOnFilesystem(url, error)) {
    return HtmlDeviceDriverDescriptorPtr();
  }
  return descriptor;
}

HtmlDeviceDriverPtr HtmlDDManagerImpl::makeHtmlDeviceDriverAndUpdate(const std::string& url, int& error,
                                                                     std::string& message) {
  HtmlDeviceDriverDescriptorPtr descriptor = makeHtmlDeviceDriverDescriptorAndUpdate(url, error, message);
  if (!descriptor) return HtmlDeviceDriverPtr();
  HtmlDeviceDriverPtr driver(new HtmlDeviceDriver(std::move(descriptor)));
  if (!driver->reload(error, message)) return HtmlDeviceDriverPtr();
  queueForCheck(driver);
  return driver;
}

HtmlDeviceDriverPtr HtmlDDManagerImpl::makeHtmlDeviceDriver(const std::string& url, int& error,
                                                            std::string& message) {
  HtmlDeviceDriverDescriptorPtr descriptor = makeHtmlDeviceDriverDescriptor(url);
  if (!descriptor) return HtmlDeviceDriverPtr();
  HtmlDeviceDriverPtr driver(new HtmlDeviceDriver(std::move(descriptor)));
  if (!driver->reload(error, message)) return HtmlDeviceDriverPtr();
  return driver;
}

void HtmlDDManagerImpl::refresher() {
  while (!stopRequested()) {
    HtmlDeviceDriverPtr driver;
    if (!refreshQueue_.pop(driver)) continue;
    // From here on a new use of the driver asks for another check.
    driver->queued_.store(false);
    try {
      check(driver);
    } catch (const std::exception& e) {
      TLOG_ERROR << "HTML DD check for " << shown(driver->descriptor()->deviceUrl()) << " failed: " << e.what();
    } catch (...) {
      TLOG_ERROR << "HTML DD check for " << shown(driver->descriptor()->deviceUrl()) << " failed";
    }
  }
}

void HtmlDDManagerImpl::check(const HtmlDeviceDriverPtr& driver) {
  HtmlDeviceDriverDescriptorPtr descriptor = driver->descriptor();
  const HtmlDeviceDriverDescriptorPtr fresh = makeHtmlDeviceDriverDescriptor(descriptor->deviceUrl());
  // The session, and the manager with it, may have gone with the descriptor's making.
  if (stopRequested()) return;
  if (fresh && fresh->changed(*descriptor)) {
    std::string downloadUrl;
    (void)fresh->createDownloadUrl(downloadUrl);
    TLOG_TRACE << "HTML DD meta data changed for " << shown(descriptor->deviceUrl()) << ", old = ["
               << descriptor->hwVersion() << "], new = [" << fresh->hwVersion() << ", " << shown(downloadUrl) << "]";
    descriptor = fresh;
  }
  int error = 0;
  bool updated = false;
  if (!updateOne(descriptor, error, updated)) return;
  refreshCacheEntry(descriptor, updated);
}

void HtmlDDManagerImpl::refreshCacheEntry(const HtmlDeviceDriverDescriptorPtr& descriptor, bool updated) {
  const std::string url = descriptor->deviceUrl();
  std::string host;
  if (!hostOf(url, host)) return;
  HtmlDeviceDriverPtr replaced;  // released after the lock
  std::lock_guard<std::mutex> lock(cacheMutex_);
  const auto found = cache_.find(host);
  // An unchanged bundle leaves a cached driver as it is: its models match the files.
  if (found != cache_.end() && !updated) return;
  int error = 0;
  std::string message;
  HtmlDeviceDriverPtr driver = makeHtmlDeviceDriver(url, error, message);
  if (!driver) return;
  if (found != cache_.end()) replaced = found->second;
  cache_[host] = driver;
  TLOG_INFO << "Updated cached version of HTML DD for " << host << " to " << static_cast<const void*>(driver.get());
}

}  // namespace trelk
