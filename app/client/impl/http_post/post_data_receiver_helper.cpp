#include "app/client/impl/http_post/post_data_receiver_helper.h"

#include <cstdlib>
#include <memory>

#include "app/client/api/core/post_data_receiver.h"
#include "base/log.h"
#include "util/http_utils.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, FreeDeleter> MallocText;

}  // namespace

int PostDataReceiverHelper::receiveAndParsePostData(std::map<std::string, std::string>& fields) {
  char* rawBody = nullptr;
  char* rawMime = nullptr;
  unsigned long size = 0;
  const int status = receiver_ ? receiver_->receivePostData(&rawBody, size, &rawMime) : 7;
  // Owned from here on, whatever the outcome.
  const MallocText body(rawBody);
  const MallocText mime(rawMime);
  if (status != 0) {
    TLOG_ERROR << "Failure when receiving post data from browser, status=" << status;
    return status;
  }
  const std::string mimeType = mime ? std::string(mime.get()) : std::string();
  if (mimeType.empty()) {
    TLOG_ERROR << "MIME type was empty";
    return kEmptyMimeType;
  }
  TLOG_DEBUG << "Got POST request of size " << size << " and MIME type " << LogUtil::quoted(mimeType)
             << ", parsing it";
  std::string text = body ? std::string(body.get(), size) : std::string();
  if (!stripHeader(text)) {
    TLOG_ERROR << "Could not strip HTTP header from form data";
    return kUnparsable;
  }
  const bool parsed = HttpUtils::parsePostData(text, mimeType, fields);
  TLOG_TRACE << "Parsed post data into map with " << fields.size() << " entries";
  return parsed ? kOk : kUnparsable;
}

bool PostDataReceiverHelper::stripHeader(std::string& body) {
  bool sawBreak = false;
  int feeds = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\n') {
      sawBreak = true;
      if (++feeds == 2) {
        body.erase(0, i + 1);
        return true;
      }
    } else if (c == '\r') {
      sawBreak = true;
    } else {
      feeds = 0;
    }
  }
  return !sawBreak;
}

bool PostDataReceiverHelper::parseQueryString(const std::string& query, std::map<std::string, std::string>& fields,
                                              bool decode) {
  return HttpUtils::parseQueryString(query, fields, decode);
}

}  // namespace trelk
