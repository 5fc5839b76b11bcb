#pragma once
// Decides what a device URL of the web UI asks for, from the URL, whether the browser sent a
// POST, and what the device's installed driver holds. Only reads: the driver's query models and
// the entries of its static folder. Stateless; any thread.
#include <memory>
#include <string>

#include "app/client/impl/magic/utrelk/html_device_driver.h"

class PostDataReceiverInterface;

namespace trelk {

class SessionInterface;

class RequestClassifier {
 public:
  // The request kinds.
  static constexpr int kDeviceRequest = 0;  // call the query, render its answer
  static constexpr int kShowForm = 1;       // the query's input form
  static constexpr int kShowTemplate = 2;   // the static folder has the path + ".tpt"
  static constexpr int kStaticData = 3;     // the static folder has the path
  static constexpr int kQueryList = 4;      // the device's default page or its queries
  static constexpr int kNoSuchRequest = 5;  // nothing matches: 2000027

  // doClassify, traced.
  static int classify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                      PostDataReceiverInterface* postDataReceiver);
  // In this order: a POST is a device request; a text that does not split as a URL, and a URL
  // without path, lists the queries; no driver makes a device request (which then fails with the
  // manager's error); the whole query string "_show_form" is the form; a query the path names, a
  // static template, a static entry; else nothing. `postDataReceiver` may be null.
  static int doClassify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                        PostDataReceiverInterface* postDataReceiver);
  // An entry (of any kind) exists at <static folder>/<path>. A path with a ".." part counts as
  // absent, so that no test leaves the static folder; nothing in it is decoded.
  static bool htmlDDHasStaticFile(const HtmlDeviceDriverPtr& driver, const std::string& path);
};

}  // namespace trelk
