#include "app/client/impl/magic/utrelk/request_classifier.h"

#include <boost/filesystem.hpp>

#include "app/client/api/core/post_data_receiver.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/utrelk_request_helper.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {
namespace {
const char* const kShowFormQuery = "_show_form";
}  // namespace

int RequestClassifier::classify(const std::shared_ptr<SessionInterface>& session,
                                const std::string& url,
                                PostDataReceiverInterface* postDataReceiver) {
  const int kind = doClassify(session, url, postDataReceiver);
  TLOG_TRACE << "Classified URL " << MagicParameters::maskedUrl(url) << " as kind " << kind;
  return kind;
}

int RequestClassifier::doClassify(const std::shared_ptr<SessionInterface>& session,
                                  const std::string& url,
                                  PostDataReceiverInterface* postDataReceiver) {
  if (postDataReceiver && postDataReceiver->isPostRequest()) return kDeviceRequest;
  // Split first: a text that is no URL names no driver either, and lists the queries.
  std::string path;
  std::string query;
  if (!HttpUtils::splitUrl(url, nullptr, nullptr, nullptr, &path, &query, nullptr, 0))
    return kQueryList;
  int error = Event::INTERNAL_ERROR;
  std::string message;
  const HtmlDeviceDriverPtr driver =
      UTrelkRequestHelper::getHtmlDeviceDriver(session, url, error, message);
  if (!driver) return kDeviceRequest;
  int lookup = 0;
  const bool namesQuery = static_cast<bool>(driver->getQueryModelFromUrl(url, lookup));
  if (path.empty() || path == "/") return kQueryList;
  if (query == kShowFormQuery) return kShowForm;
  if (namesQuery) return kDeviceRequest;
  if (htmlDDHasStaticFile(driver, path + ".tpt")) return kShowTemplate;
  if (htmlDDHasStaticFile(driver, path)) return kStaticData;
  return kNoSuchRequest;
}

bool RequestClassifier::htmlDDHasStaticFile(const HtmlDeviceDriverPtr& driver,
                                            const std::string& path) {
  if (!driver || hasParentSegment(path)) return false;
  const std::string directory = driver->getStaticDir();
  if (directory.empty()) return false;
  boost::system::error_code ec;
  return boost::filesystem::exists(directory + "/" + path, ec);
}

}  // namespace trelk
