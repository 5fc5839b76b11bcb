#pragma once
// The HTML device drivers of one session: a cache of loaded drivers by device host, the install of
// a device's bundle when none is installed, and a background refresher that checks the bundle of
// every driver in use for updates (unless deviceDriverInstallation is "force-default" or
// "never"). The session owns its manager; the manager keeps only a weak pointer back.
//
// Thread-safe. The manager may be destroyed on its own refresher thread (the refresher can drop
// the session's last reference): it then stops the refresher without joining it, and the thread
// ends by itself on state it owns a share of.
#include <memory>
#include <string>

#include "app/client/impl/magic/utrelk/html_device_driver.h"

namespace trelk {

class BundleInstallHistory;
class HtmlDDManagerImpl;
class SessionInterface;
class UTrelkConnectionManager;

class HtmlDDManager {
 public:
  // Installs go through the process-wide install history.
  HtmlDDManager(const std::string& name, const std::shared_ptr<SessionInterface>& session);
  // Installs go through `history`, which outlives the manager and its refresher thread.
  HtmlDDManager(const std::string& name, const std::shared_ptr<SessionInterface>& session,
                BundleInstallHistory& history);
  // stop().
  ~HtmlDDManager();
  HtmlDDManager(const HtmlDDManager&) = delete;
  HtmlDDManager& operator=(const HtmlDDManager&) = delete;

  // Stops the refresher and joins it: a check in progress (a download included) ends first, and
  // with it the refresher's hold on the session. Drivers are still looked up and loaded after,
  // but none is checked again. On the refresher's own thread it does not join. Any thread, any
  // number of times.
  void stop();

  // The bundle of `host` changed on disk: its cached driver is dropped, so that the next lookup
  // loads the new one.
  void bundleChanged(const std::string& host);

  // The driver of the device the URL names: cached, or installed and loaded now. Null when none
  // can be had; error and message are then written as far as the failure knows them (a URL
  // without host leaves them as the caller set them). Never throws for bad input.
  HtmlDeviceDriverPtr getHtmlDeviceDriver(const std::string& url, int& error, std::string& message);

  // The descriptor of the bundle of `host`'s device, with the hardware version and driver URL its
  // connection in `connections` (may be null) reports; without one the plain descriptor, and a
  // warning that the device's override is lost. Never null.
  static HtmlDeviceDriverDescriptorPtr descriptorFromConnection(
      const std::shared_ptr<UTrelkConnectionManager>& connections, const std::string& url,
      const std::string& host);

 private:
  std::shared_ptr<HtmlDDManagerImpl> impl_;
};

}  // namespace trelk
