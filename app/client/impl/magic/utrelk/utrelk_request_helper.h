#pragma once
// Finds the query models a device page needs: the one the URL's path names, from the device's
// loaded driver, or all of them, read again from the installed interface definition. With a
// request context a failure shows the error page itself, so that the calling command only has to
// stop. Also a process-wide cache of models by host and query name, whose entries live until the
// process ends. The find operations run on the request's thread.
#include <memory>
#include <string>

#include "app/client/impl/magic/utrelk/html_device_driver.h"
#include "app/client/impl/utrelk/query_model.h"

namespace trelk {

class MagicContext;
class SessionInterface;

class UTrelkRequestHelper {
 public:
  // The driver of the context URL's device; null after the error page (the manager's code and
  // message) was shown.
  static HtmlDeviceDriverPtr findDriver(MagicContext& context);
  // The model the context URL's path names. False after the error page was shown: the manager's
  // code and message without a driver, 2000042 for a URL without usable path, else 2000027.
  static bool findQueryModel(MagicContext& context, QueryModelPtr& model);
  // Every model of the context URL's device; false after the error page was shown.
  static bool findAllQueryModels(MagicContext& context, QueryMapPtr& models);
  // The same without a context: false with `error` (2000004 no user data directory, 2000038 no
  // host or no readable definition, the factory's code for one that does not parse, then with
  // "Model file was <file>." in `message`).
  static bool findAllQueryModels(const std::string& url, QueryMapPtr& models, int& error,
                                 std::string& message);

  // Null when host/name is not cached.
  static QueryModelPtr findCachedQueryModel(const std::string& host, const std::string& name);
  // Replaces an earlier entry of host/name.
  static void addQueryModelToCache(const std::string& host, const std::string& name,
                                   QueryModelPtr model);

  // The driver of the URL's device from the session's driver manager. Null when there is none; a
  // missing session or manager leaves `error` and `message` as the caller set them.
  static HtmlDeviceDriverPtr getHtmlDeviceDriver(const std::shared_ptr<SessionInterface>& session,
                                                 const std::string& url, int& error,
                                                 std::string& message);
  // The user data directory; false when it cannot be worked out.
  static bool userDataDir(std::string& dir);
};

}  // namespace trelk
