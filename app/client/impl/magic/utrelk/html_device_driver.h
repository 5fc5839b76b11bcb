#pragma once
// The loaded form of one device's installed HTML driver bundle: the queries of its interface
// definition, its manifest and the way to its static files. Loading reads the bundle once; a
// newer bundle on disk becomes a new driver object, so a driver's models never change under the
// callers that hold it. Held by boost::shared_ptr (the manager's cache, its refresh queue and
// the callers share it).
#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "app/client/impl/utrelk/query_model.h"
#include "app/client/impl/utrelk/utrelk_manifest.h"

namespace trelk {

class HtmlDDManagerImpl;

class HtmlDeviceDriver {
 public:
  // Works out the user data directory (empty when there is none) and starts with the default
  // manifest and no query models.
  explicit HtmlDeviceDriver(HtmlDeviceDriverDescriptorPtr descriptor);
  HtmlDeviceDriver(const HtmlDeviceDriver&) = delete;
  HtmlDeviceDriver& operator=(const HtmlDeviceDriver&) = delete;

  // Loads the query models and the manifest of the installed bundle. False when the interface
  // definition cannot be read (error untouched), does not parse (2000023), the bundle folder
  // cannot be named (2000038) or the manifest is malformed (2000061). Meant to run once, before
  // the driver is shared.
  [[nodiscard]] bool reload(int& error, std::string& message);
  [[nodiscard]] bool init(int& error, std::string& message) { return reload(error, message); }

  // The model named by the URL's path without its leading '/'; a URL without path: null with
  // 2000042. An unknown name: null, error untouched.
  QueryModelPtr getQueryModelFromUrl(const std::string& url, int& error) const;
  // Null when there is no such query; error is not written.
  QueryModelPtr getQueryModel(const std::string& name, int& error) const;
  // Never null.
  UTrelkManifestPtr getManifest() const { return manifest_; }
  // The bundle's static folder; empty when the descriptor cannot name it.
  std::string getStaticDir() const;

  const HtmlDeviceDriverDescriptorPtr& descriptor() const { return descriptor_; }
  const std::string& dataDir() const { return dataDir_; }

 private:
  friend class HtmlDDManagerImpl;

  std::string dataDir_;
  QueryMapPtr queryModels_;
  UTrelkManifestPtr manifest_;
  HtmlDeviceDriverDescriptorPtr descriptor_;
  // The driver waits in its manager's refresh queue: it is not queued a second time.
  std::atomic<bool> queued_{false};
};

typedef boost::shared_ptr<HtmlDeviceDriver> HtmlDeviceDriverPtr;

}  // namespace trelk
