#pragma once
// The manager's state, shared by the manager and its refresher thread so that either can be the
// last to let go of it. Lock order: cacheMutex_ before stateMutex_; no install runs under either.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/client/impl/magic/utrelk/html_device_driver.h"
#include "base/concurrent_queue_boost.h"

namespace trelk {

class BundleInstallHistory;
class SessionInterface;

class HtmlDDManagerImpl : public std::enable_shared_from_this<HtmlDDManagerImpl> {
 public:
  // `history` null: the process-wide install history.
  HtmlDDManagerImpl(const std::string& name, std::weak_ptr<SessionInterface> session, BundleInstallHistory* history);
  ~HtmlDDManagerImpl();
  HtmlDDManagerImpl(const HtmlDDManagerImpl&) = delete;
  HtmlDDManagerImpl& operator=(const HtmlDDManagerImpl&) = delete;

  // Reads deviceDriverInstallation and starts the refresher unless it is "force-default" or
  // "never". Throws the thread library's error when the thread cannot start.
  void start();
  // Stops the refresher and joins it, unless called on the refresher itself.
  void shutdown();

  // Drops the cached driver of `host`.
  void forget(const std::string& host);
  HtmlDeviceDriverPtr getHtmlDeviceDriver(const std::string& url, int& error, std::string& message);
  // The cached driver of the URL's host while its bundle is still installed; null otherwise.
  HtmlDeviceDriverPtr lookup(const std::string& url);
  HtmlDeviceDriverPtr makeHtmlDeviceDriverAndUpdate(const std::string& url, int& error, std::string& message);
  HtmlDeviceDriverPtr makeHtmlDeviceDriver(const std::string& url, int& error, std::string& message);
  // From the values the device's cached connection reports; null for a URL without host.
  HtmlDeviceDriverDescriptorPtr makeHtmlDeviceDriverDescriptor(const std::string& url);
  HtmlDeviceDriverDescriptorPtr makeHtmlDeviceDriverDescriptorAndUpdate(const std::string& url, int& error,
                                                                        std::string& message);
  // Installs or updates the bundle; true also when the installer skipped it.
  [[nodiscard]] bool updateOne(const HtmlDeviceDriverDescriptorPtr& descriptor, int& error);
  // As updateOne; `updated`: a new bundle was unpacked.
  [[nodiscard]] bool updateOne(const HtmlDeviceDriverDescriptorPtr& descriptor, int& error, bool& updated);
  [[nodiscard]] bool installDefaultHtmlDd(const HtmlDeviceDriverDescriptorPtr& descriptor, bool& updated);
  [[nodiscard]] bool existsOnFilesystem(const std::string& url, int& error);
  void refresher();
  void stop();
  bool stopRequested();

  bool backgroundRefresh() const { return backgroundRefresh_; }

 private:
  // Queues the driver for a check unless it waits there already.
  void queueForCheck(const HtmlDeviceDriverPtr& driver);
  // One check of a driver popped from the queue.
  void check(const HtmlDeviceDriverPtr& driver);
  // After a check that unpacked a new bundle: the host's entry becomes a driver loaded from it.
  void refreshCacheEntry(const HtmlDeviceDriverDescriptorPtr& descriptor, bool updated);

  std::weak_ptr<SessionInterface> session_;
  std::mutex stateMutex_;
  std::mutex cacheMutex_;
  std::map<std::string, HtmlDeviceDriverPtr> cache_;
  bool stopFlag_ = false;
  bool backgroundRefresh_ = false;
  std::thread refresherThread_;
  concurrent_queue_boost<HtmlDeviceDriverPtr> refreshQueue_;
  BundleInstallHistory* const history_;
};

}  // namespace trelk
