#include "util/http_client/curl/curl_client.h"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/client/impl/magic/magic_parameters.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/static_resources.h"
#include "base/text_helpers.h"
#include "util/http_client/curl/curl_slist.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {
namespace {

std::atomic<int> globalInitialisationCount{0};
// Moved on by abortTransfers(): a transfer begun before ends at its next progress report.
std::atomic<uint64_t> abortGeneration{0};

// The progress callback: non-zero, which aborts the transfer, once abortTransfers() ran since the
// transfer began (`begun` points to the generation it began in).
int abortIfAsked(void* begun, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return *static_cast<const uint64_t*>(begun) != abortGeneration.load() ? 1 : 0;
}

// A header line a CR or LF would split, letting a caller's value add lines of its own.
bool splitsLines(const std::map<std::string, std::string>& headers) {
  for (const auto& header : headers) {
    if (header.first.find_first_of("\r\n") != std::string::npos ||
        header.second.find_first_of("\r\n") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The library's process-wide state: made by the first client, cleaned up at exit.
class CurlGlobal {
 public:
  CurlGlobal() : result_(curl_global_init(CURL_GLOBAL_ALL)) {
    ++globalInitialisationCount;
    if (result_ != CURLE_OK) TLOG_ERROR << "Curl global initialisation failed with error " << static_cast<int>(result_);
  }
  ~CurlGlobal() {
    if (result_ == CURLE_OK) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;

 private:
  const CURLcode result_;
};

void initialiseLibraryOnce() { static const CurlGlobal global; }

// The bundle's path, installing the built-in bundle when it is missing; empty when there is
// still none. Serialised: two first clients writing the bundle at once would each truncate the
// file that the other is filling.
std::string resolveCaBundle(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  CommonEnvironment* environment = Environment::accessInstance(false);
  std::string path;
  if (environment->findUserOrDeviceFile(path, name)) return path;
  (void)StaticResources::installCurlCertificates();
  if (environment->findUserOrDeviceFile(path, name)) return path;
  TLOG_ERROR << "Cert bundle missing: " << name << " using system default path";
  return std::string();
}

// The protocols a redirect may switch to: an https request stays on https, so neither a posted
// form (resent on 307 and 308) nor a download ever continues in the clear.
const char* redirectProtocols(const std::string& url) {
  const size_t end = url.find("://");
  const std::string scheme = end == std::string::npos ? std::string() : to_lowercase(url.substr(0, end));
  return scheme == "http" ? "http,https" : "https";
}

// Drops every pointer the handle holds into one call (error buffer, stream, header list, body).
class ResetOnExit {
 public:
  explicit ResetOnExit(CURL* handle) : handle_(handle) {}
  ~ResetOnExit() { curl_easy_reset(handle_); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  CURL* const handle_;
};

}  // namespace

CurlClient::CurlClient() : CurlClient(CurlSettings::fromConfiguration()) {}

CurlClient::CurlClient(const CurlSettings& settings) : settings_(settings) {
  initialiseLibraryOnce();
  handle_.reset(curl_easy_init());
  if (!handle_) TLOG_ERROR << "Could not create a curl handle";
  caBundlePath_ = resolveCaBundle(settings_.caBundleName);
}

CurlClient::~CurlClient() = default;

int CurlClient::globalInitialisations() { return globalInitialisationCount.load(); }

void CurlClient::abortTransfers() { ++abortGeneration; }

size_t CurlClient::writer(char* data, size_t size, size_t count, void* target) {
  WriteTarget* const to = static_cast<WriteTarget*>(target);
  if (to == nullptr || to->stream == nullptr) return 0;
  if (count != 0 && size > std::numeric_limits<size_t>::max() / count) return 0;
  const size_t bytes = size * count;
  if (to->limit && (*to->limit < to->written || bytes > static_cast<uint64_t>(*to->limit - to->written))) return 0;
  const int64_t after = to->written + static_cast<int64_t>(bytes);
  std::optional<std::chrono::steady_clock::time_point> due;
  if (to->maxRecvSpeed && *to->maxRecvSpeed > 0) {
    due = to->start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                          static_cast<double>(after) / static_cast<double>(*to->maxRecvSpeed)));
    if (to->deadline && *due >= *to->deadline) {
      // The library checks its own time-out only after many more pieces, which would then come
      // in at full speed: the transfer ends here.
      std::this_thread::sleep_until(*to->deadline);
      return 0;
    }
  }
  to->stream->write(data, static_cast<std::streamsize>(bytes));
  if (!*to->stream) return 0;
  to->written = after;
  // The library reads on while this waits only as far as the socket buffers go.
  if (due) std::this_thread::sleep_until(*due);
  return bytes;
}

std::optional<HttpResponse> CurlClient::executeRequest(const HttpRequest& request) {
  // Log lines carry the URL only, its credentials and secret parameters masked, never the body.
  const std::string url = LogUtil::quoted(MagicParameters::maskedUrl(request.url));
  const uint64_t generation = abortGeneration.load();
  CURL* const curl = handle_.get();
  if (curl == nullptr) {
    TLOG_ERROR << "No curl handle for request: " << url;
    return std::nullopt;
  }
  if (splitsLines(request.headers)) {
    TLOG_ERROR << "Header with a line break refused for request: " << url;
    return std::nullopt;
  }
  curl_easy_reset(curl);
  const std::string userAgent = "Trelk " + Environment::accessInstance(false)->getPlatformDisplayName();

  char errorBuffer[CURL_ERROR_SIZE];
  errorBuffer[0] = '\0';
  std::ostringstream collected;
  WriteTarget target;
  target.stream = request.sink ? request.sink.get() : &collected;
  if (request.maxFileSize) {
    target.limit = request.maxFileSize;
  } else if (!request.sink) {
    target.limit = kMaxCollectedBody;
  }
  CurlSlist headers;
  const ResetOnExit resetOnExit(curl);  // before the locals above go

  CURLcode rc = CURLE_OK;
  const auto set = [&rc, curl](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_HEADER, 0L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_WRITEFUNCTION, &CurlClient::writer);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&target));
  if (!caBundlePath_.empty()) set(CURLOPT_CAINFO, caBundlePath_.c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_FILETIME, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  // The library runs on arbitrary threads; it must never raise signals there.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_LOW_SPEED_LIMIT, settings_.lowSpeedLimit);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.lowSpeedTime.count()));
  if (request.maxRecvSpeed) set(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(*request.maxRecvSpeed));
  // The library checks an announced length only; the writer holds the limit for the rest.
  if (request.maxFileSize) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.maxFileSize));
  if (!request.headers.empty()) {
    if (!headers.addHeaders(request.headers) && rc == CURLE_OK) rc = CURLE_OUT_OF_MEMORY;
    set(CURLOPT_HTTPHEADER, headers.get());
  }
  if (!request.body.empty()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.credentials) {
    if (!request.credentials->first.empty()) set(CURLOPT_USERNAME, request.credentials->first.c_str());
    if (!request.credentials->second.empty()) set(CURLOPT_PASSWORD, request.credentials->second.c_str());
  }
  const int64_t timeoutMs =
      request.timeoutMs ? *request.timeoutMs : settings_.deadlineFor(target.limit.value_or(kMaxCollectedBody)).count();
  if (timeoutMs > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &abortIfAsked);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(const_cast<uint64_t*>(&generation)));
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocols(request.url));
  if (rc != CURLE_OK) {
    TLOG_ERROR << "Curl refused the options with error " << static_cast<int>(rc) << " for request: " << url;
    return std::nullopt;
  }

  TLOG_TRACE << "Submitting curl http(s) request for url " << url;
  target.maxRecvSpeed = request.maxRecvSpeed;
  target.start = std::chrono::steady_clock::now();
  if (timeoutMs > 0) target.deadline = target.start + std::chrono::milliseconds(timeoutMs);
  rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    TLOG_ERROR << "Curl returned error " << static_cast<int>(rc) << " when handling request: " << url
               << " error: " << (errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc));
    return std::nullopt;
  }

  long code = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
    TLOG_ERROR << "Could not extract HTTP status for " << url;
    return std::nullopt;
  }
  TLOG_DEBUG << "Successfully submitted data to " << url << " using libcurl, HTTP response code " << code;
  HttpResponse response;
  response.status = static_cast<int>(code);
  if (!request.sink) response.body = collected.str();

  long unmet = 0;
  if (curl_easy_getinfo(curl, CURLINFO_CONDITION_UNMET, &unmet) != CURLE_OK) {
    TLOG_TRACE << "Time condition unmet not set";
  } else if (unmet == 0) {
    TLOG_TRACE << "Time condition met";
  } else {
    TLOG_TRACE << "Time condition unmet";
    response.status = 304;
  }

  curl_off_t speed = 0;
  if (curl_easy_getinfo(curl, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK) {
    response.downloadSpeed = static_cast<double>(speed);
  }

  curl_off_t fileTime = -1;
  if (curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &fileTime) != CURLE_OK) {
    TLOG_DEBUG << "Could not get remote modification time for " << url << ", no biggie";
  } else {
    TLOG_DEBUG << "Got remote modification time for " << url << ": " << fileTime;
    response.remoteFileTime = static_cast<int64_t>(fileTime);
  }

  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    response.contentType = type;
    TLOG_DEBUG << "Got Content-Type for " << url << ": " << LogUtil::quoted(response.contentType);
  } else {
    TLOG_ERROR << "Could not get Content-Type for " << url;
  }
  return response;
}

}  // namespace trelk
