#include "app/client/impl/magic/magic_context_impl.h"

#include <boost/make_shared.hpp>

#include "app/client/api/core/post_data_receiver.h"
#include "app/client/api/core/session_interface.h"
#include "app/client/impl/http_post/post_data_receiver_helper.h"
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/magic/magic_session_store.h"
#include "app/client/impl/tpt/tpt_template.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/text_helpers.h"
#include "util/data_chunk.h"
#include "util/http_utils.h"
#include "util/string_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {

const char* const kSessionIdName = "_session_id";
const char* const kHostedName = "_hosted_plugin";
const char* const kCallbackName = "callback";

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool isNamePart(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Scheme, host and port of a URL in lower case ("http://127.0.0.1:80"); false for a text that
// does not split ("null").
bool originOf(const std::string& url, std::string& scheme, std::string& origin) {
  std::string host;
  unsigned short port = 0;
  if (!HttpUtils::splitUrl(url, &scheme, &host, &port, nullptr, nullptr, nullptr, 0)) return false;
  if (scheme.empty() || host.empty()) return false;
  scheme = to_lowercase(scheme);
  origin = scheme + "://" + to_lowercase(host) + ":" + std::to_string(port);
  return true;
}

bool isLoopbackName(const std::string& host) {
  return to_lowercase(host) == "localhost" || host.compare(0, 4, "127.") == 0;
}

const std::string* header(const std::map<std::string, std::string>& headers, const char* name) {
  const auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

}  // namespace

MagicContextImpl::MagicContextImpl(const std::string& url, boost::shared_ptr<DataChunk>& chunk,
                                   PostDataReceiverInterface* receiver, std::shared_ptr<SessionInterface> session,
                                   bool hosted, MagicContext* outer, const std::map<std::string, std::string>* headers)
    : url_(url),
      chunk_(chunk),
      receiver_(receiver),
      session_(std::move(session)),
      outer_(outer),
      hasHeaders_(headers != nullptr),
      headers_(headers ? *headers : std::map<std::string, std::string>()) {
  parseQueryString(url_, params_);
  if (receiver_ && receiver_->isPostRequestWithData()) {
    PostDataReceiverHelper helper(receiver_);
    if (helper.receiveAndParsePostData(params_.getSimpleParameters()) != 0) TLOG_WARN << "Could not read post data";
  }
  if (hosted) params_.set(kHostedName, "1", false);
  std::string id;
  if (params_.get(kSessionIdName, id)) {
    sessionId_ = id;
    params_.merge(MagicSessionStore::instance().getSessionData(id));
  }
  // A JSONP answer writes the callback in front of its JSON: anything but a name would run as
  // script in the page that loads it.
  std::string callback;
  if (params_.get(kCallbackName, callback) && !isScriptNamePath(callback)) {
    TLOG_WARN << "Removed a callback parameter that is not a script name: " << LogUtil::quoted(callback);
    params_.remove(kCallbackName);
  }
}

MagicContextImpl::~MagicContextImpl() = default;

void MagicContextImpl::parseQueryString(const std::string& url, MagicParameters& parameters) {
  const size_t mark = url.find('?');
  if (mark == std::string::npos) return;
  (void)PostDataReceiverHelper::parseQueryString(url.substr(mark + 1), parameters.getSimpleParameters(), true);
}

bool MagicContextImpl::isScriptNamePath(const std::string& text) {
  if (text.empty() || text.size() > kMaxCallbackLength) return false;
  bool atStart = true;
  for (char c : text) {
    if (c == '.') {
      if (atStart) return false;
      atStart = true;
    } else if (atStart ? isNameStart(c) : isNamePart(c)) {
      atStart = false;
    } else {
      return false;
    }
  }
  return !atStart;
}

std::string MagicContextImpl::getUrl() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (sessionId_.empty()) return url_;
  return url_.substr(0, url_.find('?')) + getSessionPropagationString(nullptr);
}

void MagicContextImpl::setUrl(const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  TLOG_TRACE << "New URL forced (from " << MagicParameters::maskedUrl(url_) << " to " << MagicParameters::maskedUrl(url)
             << ")";
  url_ = url;
}

std::string MagicContextImpl::magicPrefix() {
  std::string url;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    url = url_;
  }
  return MagicContext::magicPrefix(url, params_.isset(kHostedName));
}

bool MagicContextImpl::isOwnOrigin(const std::string& text) {
  std::string scheme;
  std::string origin;
  if (!originOf(text, scheme, origin)) return false;
  if (scheme == to_lowercase(Configuration::instance->urlScheme(false))) return true;
  std::string url;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    url = url_;
  }
  std::string ownScheme;
  std::string own;
  if (originOf(url, ownScheme, own)) {
    if (origin == own) return true;
    // A skin's scheme is the engine's too.
    if (scheme == ownScheme && scheme != "http" && scheme != "https") return true;
  }
  // Device pages the hosted front serves come from the front's own address.
  const std::string* host = header(headers_, "host");
  std::string hostName;
  if (host && scheme == "http" && HttpUtils::extractHostFromUrl("http://" + *host, hostName) &&
      isLoopbackName(hostName) && originOf("http://" + *host, ownScheme, own) && origin == own) {
    return true;
  }
  return false;
}

bool MagicContextImpl::isFromOwnPage() {
  if (!hasHeaders_) return true;
  std::string key;
  if (session_ && params_.get(MagicParameters::kSessionKey, key) && !key.empty() && session_->checkSessionKey(key)) {
    return true;
  }
  if (const std::string* origin = header(headers_, "origin")) return isOwnOrigin(*origin);
  if (const std::string* referer = header(headers_, "referer")) return isOwnOrigin(*referer);
  return false;
}

bool MagicContextImpl::getSessionId(std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (sessionId_.empty()) return false;
  id = sessionId_;
  return true;
}

bool MagicContextImpl::startOrJoinSession() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!sessionId_.empty()) return true;
  std::string id;
  if (!MagicSessionStore::instance().createSessionId(id)) {
    TLOG_ERROR << "Could not make a web UI session id";
    return false;
  }
  sessionId_ = id;
  params_.set(kSessionIdName, id, false);
  return true;
}

std::string MagicContextImpl::getSessionPropagationString(const std::map<std::string, std::string>* extra) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::string text;
  if (!sessionId_.empty()) text = std::string("?") + kSessionIdName + "=" + sessionId_;
  if (extra) {
    for (const auto& pair : *extra) text += "&" + pair.first + "=" + HttpUtils::urlencode(pair.second);
  }
  return text;
}

std::string MagicContextImpl::maskSecrets(const std::string& document) {
  std::string masked = document;
  if (session_) (void)replace(masked, session_->getSessionKey(), "****");
  for (const char* name : {MagicParameters::kPassword, MagicParameters::kSessionKey}) {
    std::string value;
    if (params_.get(name, value)) (void)replace(masked, value, "****");
  }
  return masked;
}

bool MagicContextImpl::writeDocument(const std::string& document, const std::string& mimeType) {
  auto chunk = boost::make_shared<DataChunk>(document.size());
  (void)chunk->assign(document);
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    chunk_ = chunk;
    setMimeType(mimeType);
  }
  // Outside the lock: masking asks the session for its key.
  TLOG(LogMask::USER2) << "Rendered document (" << mimeType << "):\n" << maskSecrets(document);
  return true;
}

void MagicContextImpl::writeBuffer(boost::shared_ptr<DataChunk> chunk, const std::string& mimeType) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  chunk_ = std::move(chunk);
  setMimeType(mimeType);
}

void MagicContextImpl::setMimeType(const std::string& mimeType) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  mimeType_ = mimeType;
  mimeTypeSet_ = true;
}

bool MagicContextImpl::getMimeType(std::string& out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!mimeTypeSet_) return false;
  out = mimeType_;
  return true;
}

void MagicContextImpl::redirect(const std::string& url) {
  params_.set("_url", url, false);
  renderPluginTemplate("redirect.tpt");
}

void MagicContextImpl::describeError(int event, const std::string& detail, const std::string& email,
                                     std::string& header, std::string& body) {
  const std::string support = TptTemplate::supportLink(event, detail);
  std::string mail = email;
  if (mail.empty() && session_) session_->getLastUsedEmail(mail);
  (void)detailedMessage(event, header, body, mail, support, detail);
  TLOG_ERROR << "An error occurred when handling magic url: " << Event::name(event)
             << ", returning error document to client";
}

void MagicContextImpl::handleError(int event, const std::string& detail, const std::string& email,
                                   const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (event == Event::NOT_LOGGED_IN) {
    // Percent-encoded: the URL's own query must stay inside the one "url" parameter.
    redirect(MagicContext::magicPrefix(url, MagicCommand::isHostedMagic(url)) + "/login/form?url=" +
             HttpUtils::urlencode(url));
    return;
  }
  std::string header;
  std::string body;
  describeError(event, detail, email, header, body);
  std::string path;
  if (!HttpUtils::extractPathFromUrl(detail, path, false)) (void)HttpUtils::extractPathFromUrl(url_, path, false);
  if (endsWith(path, ".json")) {
    renderJSONError(event, header, body, detail);
    return;
  }
  params_.set("_error_header", header, false);
  params_.set("_error_body", body, false);
  params_.set("prev_url", url, false);
  renderPluginTemplate("error.tpt");
}

Json::Value MagicContextImpl::renderJSONErrorValue(int event, const std::string& header, const std::string& body,
                                                   const std::string& detail) {
  Json::Value error(Json::objectValue);
  error["body"] = body;
  error["detail"] = detail;
  error["event"] = event;
  error["header"] = header;
  Json::Value value(Json::objectValue);
  value["error"] = error;
  return value;
}

void MagicContextImpl::renderJSONError(int event, std::string header, std::string body, const std::string& detail) {
  (void)outer_->writeDocument(MagicJson::write(renderJSONErrorValue(event, header, body, detail)), "text/html");
}

Json::Value MagicContextImpl::handleErrorJson(int event, const std::string& detail, const std::string& email,
                                              const std::string& /*url*/) {
  std::string header;
  std::string body;
  describeError(event, detail, email, header, body);
  return renderJSONErrorValue(event, header, body, detail);
}

}  // namespace trelk
