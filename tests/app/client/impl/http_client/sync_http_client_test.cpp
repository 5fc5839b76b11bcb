// Covers app/client/impl/http_client/sync_http_client.cpp and util/http_client/curl/curl_client.cpp.
#include "app/client/impl/http_client/sync_http_client.h"

#include <utime.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "base/environment.h"
#include "base/static_resources.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/free_port.h"
#include "support/https_test_server.h"
#include "support/server_process.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"  // runCommand
#include "support/thread_registry.h"  // waitUntil
#include "util/base64.h"
#include "util/http_client/curl/curl_client.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kHello = "hello, world\n";
constexpr long kHelloTime = 1600000000;  // the file's modification time, set by the fixture
constexpr size_t kBigSize = 500000;

// Locations of the https and the http server of nginx.
const char kLocations[] = R"(
    location = /fixed { default_type text/plain; return 200 "fixed\n"; }
    location = /boom { default_type text/plain; return 500 "boom\n"; }
    location = /moved { return 302 /hello.txt; }
    location = /to-http { return 302 http://127.0.0.1:@HTTP_PORT@/hello.txt; }
    location = /to-https { return 302 https://127.0.0.1:@HTTPS_PORT@/hello.txt; }
    location = /post-to-http { return 307 http://127.0.0.1:@HTTP_PORT@/hello.txt; }
    location = /loop { return 302 /loop; }
)";

std::string here() { return test::testSourcePath("app/client/impl/http_client"); }

std::string bigBody() {
  std::string body(kBigSize, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return body;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// https_peer.py: the servers for what nginx cannot show (see the script).
class PythonPeer {
 public:
  bool start(const std::string& cert, const std::string& key, const std::string& dir) {
    dir_ = dir;
    if (!process_.start({"python3", here() + "/https_peer.py", cert, key, dir}, dir + "/peer.out")) return false;
    const std::string portsPath = dir + "/ports";
    test::waitUntil([&] { return !process_.running() || fs::exists(portsPath); }, 10000);
    std::istringstream ports(test::fileText(portsPath));
    return static_cast<bool>(ports >> tlsPort >> silentPort);
  }
  std::string output() const { return test::fileText(dir_ + "/peer.out"); }
  std::string url(const std::string& path) const { return test::HttpsTestServer::url("https", tlsPort, path); }
  // The requests the peer recorded, in their order.
  std::vector<Json::Value> captured() const {
    std::vector<Json::Value> records;
    std::istringstream lines(test::fileText(dir_ + "/captured"));
    for (std::string line; std::getline(lines, line);) {
      Json::Value record;
      std::istringstream in(line);
      std::string errors;
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &record, &errors)) records.push_back(record);
    }
    return records;
  }
  void clearCaptured() const {
    fs::remove(dir_ + "/captured");
    fs::remove(dir_ + "/dripping");
  }
  // A /drip answer has begun since the last clearCaptured().
  bool dripping() const { return fs::exists(dir_ + "/dripping"); }

  unsigned tlsPort = 0;
  unsigned silentPort = 0;

 private:
  std::string dir_;
  test::ServerProcess process_;
};

class SyncHttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    server_ = std::make_unique<test::HttpsTestServer>(dir_->str());
    const std::string hello = test::writeFile(server_->docRoot() + "/hello.txt", kHello);
    const utimbuf times{kHelloTime, kHelloTime};
    ::utime(hello.c_str(), &times);
    test::writeFile(server_->docRoot() + "/big.bin", bigBody());
    started_ = server_->start(kLocations);
  }
  static void TearDownTestSuite() {
    peer_.reset();
    server_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(started_) << server_->errorLog();
    Environment::accessInstance(false)->setTrelkUserDataDir(home_.str());
    trust(server_->caPem());
    if (peer_) peer_->clearCaptured();
    accessLogStart_ = server_->accessLog().size();
  }
  void TearDown() override { (void)Environment::accessInstance(true); }

  // The python peer, started by the first case that needs it (a case alone in its process
  // mostly does not).
  const PythonPeer& peer() const {
    if (!peer_) {
      peer_ = std::make_unique<PythonPeer>();
      peerStarted_ = peer_->start(server_->leafCertPath(), server_->leafKeyPath(), dir_->str());
    }
    EXPECT_TRUE(peerStarted_) << peer_->output();
    return *peer_;
  }

  // The CA bundle of the user data directory holds pem alone.
  void trust(const std::string& pem) const {
    fs::create_directories(home_ / "roots");
    test::writeFile((home_ / "roots/cacert.pem").string(), pem);
  }

  static std::optional<HttpResponse> get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return SyncHttpClient::httpRequest(request);
  }

  // An absent response, with the library's error code in the log.
  void expectFailure(const std::optional<HttpResponse>& response, int code, const std::string& url) {
    EXPECT_FALSE(response.has_value());
    EXPECT_TRUE(log_->waitFor("Curl returned error " + std::to_string(code) + " when handling request: " + url))
        << url;
  }

  // In the lines nginx logged since the test began.
  size_t accessLogCount(const std::string& needle) const { return server_->accessLogCount(needle, accessLogStart_); }

  static std::unique_ptr<test::TempDir> dir_;
  static std::unique_ptr<test::HttpsTestServer> server_;
  static std::unique_ptr<PythonPeer> peer_;
  static bool started_;
  static bool peerStarted_;

  test::ScopedCaptureLog log_;
  test::TempDir home_;
  size_t accessLogStart_ = 0;
};

std::unique_ptr<test::TempDir> SyncHttpClientTest::dir_;
std::unique_ptr<test::HttpsTestServer> SyncHttpClientTest::server_;
std::unique_ptr<PythonPeer> SyncHttpClientTest::peer_;
bool SyncHttpClientTest::started_ = false;
bool SyncHttpClientTest::peerStarted_ = false;

TEST_F(SyncHttpClientTest, FileComesWithItsBytesTypeAndModificationTime) {
  const std::optional<HttpResponse> response = get(server_->httpsUrl("/hello.txt"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, kHello);
  EXPECT_EQ(response->contentType, "text/plain");
  int status = 0;
  const std::string mtime = test::runCommand("stat -c %Y " + server_->docRoot() + "/hello.txt", status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(response->remoteFileTime.has_value());
  EXPECT_EQ(std::to_string(*response->remoteFileTime) + "\n", mtime);
  EXPECT_EQ(*response->remoteFileTime, kHelloTime);
}

TEST_F(SyncHttpClientTest, AnswerWithoutLastModifiedHasAPresentTimeOfMinusOne) {
  const std::optional<HttpResponse> response = get(server_->httpsUrl("/fixed"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "fixed\n");
  ASSERT_TRUE(response->remoteFileTime.has_value());
  EXPECT_EQ(*response->remoteFileTime, -1);
}

TEST_F(SyncHttpClientTest, ErrorStatusesArePresentWithTheirBodies) {
  const struct {
    const char* path;
    int status;
    const char* bodyPart;
  } cases[] = {{"/missing.txt", 404, "404 Not Found"}, {"/boom", 500, "boom\n"}};
  for (const auto& c : cases) {
    const std::optional<HttpResponse> response = get(server_->httpsUrl(c.path));
    ASSERT_TRUE(response.has_value()) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_NE(response->body.find(c.bodyPart), std::string::npos) << c.path << ": " << response->body;
  }
}

TEST_F(SyncHttpClientTest, RedirectsAreFollowedToTheFinalAnswer) {
  for (const std::string& url : {server_->httpsUrl("/moved"), server_->httpUrl("/moved"), server_->httpUrl("/to-https")}) {
    const std::optional<HttpResponse> response = get(url);
    ASSERT_TRUE(response.has_value()) << url;
    EXPECT_EQ(response->status, 200) << url;
    EXPECT_EQ(response->contentType, "text/plain") << url;
    EXPECT_EQ(response->body, kHello) << url;
  }
  // The last one went on to the https server.
  EXPECT_TRUE(test::waitUntil(
      [&] { return accessLogCount(std::to_string(server_->httpsPort()) + " \"GET /hello.txt HTTP/1.1\" 200") == 2; },
      5000));
}

TEST_F(SyncHttpClientTest, AnHttpsRequestIsNeverRedirectedToHttp) {
  const std::string url = server_->httpsUrl("/to-http");
  expectFailure(get(url), CURLE_UNSUPPORTED_PROTOCOL, url);
  EXPECT_EQ(accessLogCount(std::to_string(server_->httpPort()) + " \"GET /hello.txt"), 0u) << server_->accessLog();
}

TEST_F(SyncHttpClientTest, APostedFormIsNotResentInTheClearOnA307) {
  HttpRequest request;
  request.url = server_->httpsUrl("/post-to-http");
  request.body = "password=secret";
  expectFailure(SyncHttpClient::httpRequest(request), CURLE_UNSUPPORTED_PROTOCOL, request.url);
  EXPECT_TRUE(test::waitUntil(
      [&] { return accessLogCount(std::to_string(server_->httpsPort()) + " \"POST /post-to-http") == 1; }, 5000));
  EXPECT_EQ(accessLogCount(std::to_string(server_->httpPort()) + " \""), 0u) << server_->accessLog();
}

TEST_F(SyncHttpClientTest, ARedirectLoopEndsAtTheLimit) {
  const std::string url = server_->httpsUrl("/loop");
  expectFailure(get(url), CURLE_TOO_MANY_REDIRECTS, url);
  const std::string loop = std::to_string(server_->httpsPort()) + " \"GET /loop HTTP/1.1\" 302";
  const size_t requests = CurlClient::kMaxRedirects + 1;
  EXPECT_TRUE(test::waitUntil([&] { return accessLogCount(loop) >= requests; }, 5000));
  EXPECT_EQ(accessLogCount(loop), requests);
}

TEST_F(SyncHttpClientTest, ASinkTakesTheBodyInsteadOfTheResponse) {
  auto sink = std::make_shared<std::ostringstream>();
  HttpRequest request;
  request.url = server_->httpsUrl("/big.bin");
  request.sink = sink;
  const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_TRUE(sink->str() == bigBody());
  EXPECT_GT(response->downloadSpeed, 0);
}

TEST_F(SyncHttpClientTest, ServersThatFailVerificationAreRefused) {
  // Each would pass a client that does not check certificates, as the GET of a file does.
  const struct {
    const char* what;
    bool otherCa;
    uint16_t port;
  } cases[] = {
      {"bundle of another CA", true, server_->httpsPort()},
      {"leaf for other.test", false, server_->otherNamePort()},
      {"expired leaf", false, server_->expiredPort()},
  };
  for (const auto& c : cases) {
    trust(c.otherCa ? server_->otherCaPem() : server_->caPem());
    const std::string url = test::HttpsTestServer::url("https", c.port, "/hello.txt");
    expectFailure(get(url), CURLE_PEER_FAILED_VERIFICATION, url);
  }
}

TEST_F(SyncHttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  const std::string path = (home_ / "roots/cacert.pem").string();
  for (const std::string& url : {"file://" + path, "ftp://127.0.0.1:" + std::to_string(test::freePort()) + "/x"}) {
    expectFailure(get(url), CURLE_UNSUPPORTED_PROTOCOL, url);
  }
}

TEST_F(SyncHttpClientTest, AnnouncedBodyOverMaxFileSizeIsRefused) {
  HttpRequest request;
  request.url = server_->httpsUrl("/big.bin");
  request.maxFileSize = kBigSize - 1;
  expectFailure(SyncHttpClient::httpRequest(request), CURLE_FILESIZE_EXCEEDED, request.url);
  request.maxFileSize = kBigSize;
  const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body.size(), kBigSize);
}

TEST_F(SyncHttpClientTest, MaxRecvSpeedSlowsTheDownload) {
  HttpRequest request;
  request.url = server_->httpsUrl("/big.bin");
  // Half a second at the cap; uncapped the body crosses loopback in milliseconds.
  request.maxRecvSpeed = 1000000;
  const Clock::time_point start = Clock::now();
  const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
  const double took = secondsSince(start);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->body == bigBody());
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 30.0);
}

TEST_F(SyncHttpClientTest, TheRateCapWaitsNoLongerThanTheTransferTimeOut) {
  HttpRequest request;
  request.url = server_->httpsUrl("/big.bin");
  request.maxRecvSpeed = 100000;  // five seconds for the body
  request.timeoutMs = 300;
  const Clock::time_point start = Clock::now();
  const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
  const double took = secondsSince(start);
  EXPECT_FALSE(response.has_value());
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 2.3);
}

TEST_F(SyncHttpClientTest, ARefusedPortFailsAtOnce) {
  const std::string url = test::HttpsTestServer::url("https", test::freePort(), "/");
  const Clock::time_point start = Clock::now();
  expectFailure(get(url), CURLE_COULDNT_CONNECT, url);
  EXPECT_LT(secondsSince(start), 1.0);
}

TEST_F(SyncHttpClientTest, AMissingBundleIsInstalledAndCheckedAgainst) {
  fs::remove(home_ / "roots/cacert.pem");
  const std::string url = server_->httpsUrl("/hello.txt");
  expectFailure(get(url), CURLE_PEER_FAILED_VERIFICATION, url);
  EXPECT_EQ(test::fileText((home_ / "roots/cacert.pem").string()),
            std::accumulate(cacertpem.begin(), cacertpem.end(), std::string()) + "\n");
  EXPECT_TRUE(log_->absent("Cert bundle missing"));
}

TEST_F(SyncHttpClientTest, FirstRequestsAtOnceInstallTheMissingBundleOnce) {
  fs::remove(home_ / "roots/cacert.pem");
  const std::string url = server_->httpsUrl("/hello.txt");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> present(kThreads, -1);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&present, &url, i] { present[i] = get(url).has_value(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(present, std::vector<int>(kThreads, 0));
  // Each one read a whole bundle (a half-written one would give another error than 60).
  EXPECT_TRUE(log_->waitForCount("Curl returned error " + std::to_string(CURLE_PEER_FAILED_VERIFICATION), kThreads));
  EXPECT_EQ(log_->count("Curl returned error "), static_cast<size_t>(kThreads));
  EXPECT_EQ(test::fileText((home_ / "roots/cacert.pem").string()),
            std::accumulate(cacertpem.begin(), cacertpem.end(), std::string()) + "\n");
}

TEST_F(SyncHttpClientTest, ABundleThatCannotBeInstalledLeavesTheSystemDefault) {
  fs::remove_all(home_ / "roots");
  test::writeFile((home_ / "roots").string(), "not a folder");
  const std::string url = server_->httpsUrl("/hello.txt");
  expectFailure(get(url), CURLE_PEER_FAILED_VERIFICATION, url);
  EXPECT_TRUE(log_->waitFor("Cert bundle missing: roots/cacert.pem using system default path"));
}

TEST_F(SyncHttpClientTest, EightThreadsAtOnceInitialiseTheLibraryOnce) {
  constexpr int kThreads = 8;
  std::vector<int> statuses(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&statuses, i] {
      const std::optional<HttpResponse> response = get(server_->httpsUrl("/hello.txt"));
      statuses[i] = response ? response->status : -1;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kThreads, 200));
  EXPECT_EQ(CurlClient::globalInitialisations(), 1);
}

TEST_F(SyncHttpClientTest, APostCarriesItsExactBytesHeadersInKeyOrderAndTheUserAgent) {
  HttpRequest request;
  request.url = peer().url("/capture");
  request.method = "POST";
  request.body = std::string("a=1&b=\0\r\n\xff", 10);
  request.setContentType("application/x-www-form-urlencoded");
  request.headers["Accept"] = "application/json";
  const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  const std::vector<Json::Value> captured = peer().captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0]["method"].asString(), "POST");
  EXPECT_EQ(test::fromHex(captured[0]["body"].asString()),
            std::vector<uint8_t>(request.body.begin(), request.body.end()));
  std::vector<std::string> names;
  std::string userAgent;
  for (const Json::Value& header : captured[0]["headers"]) {
    names.push_back(header[0].asString());
    if (header[0].asString() == "User-Agent") userAgent = header[1].asString();
  }
  const auto at = [&names](const std::string& name) { return std::find(names.begin(), names.end(), name); };
  ASSERT_NE(at("Accept"), names.end());
  ASSERT_NE(at("Content-Type"), names.end());
  EXPECT_LT(at("Accept"), at("Content-Type"));
  EXPECT_EQ(userAgent, "Trelk " + Environment::accessInstance(false)->getPlatformDisplayName());
}

TEST_F(SyncHttpClientTest, AnEmptyBodyIsSentAsAGetWhateverTheMethodSays) {
  HttpRequest request;
  request.url = peer().url("/capture");
  request.method = "POST";
  ASSERT_TRUE(SyncHttpClient::httpRequest(request).has_value());
  const std::vector<Json::Value> captured = peer().captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0]["method"].asString(), "GET");
  EXPECT_EQ(captured[0]["body"].asString(), "");
}

TEST_F(SyncHttpClientTest, CredentialsArriveAsBasicAuthenticationAndNeitherThemNorTheBodyIsLogged) {
  Log::enableString("browser.all", __FILE__, __LINE__);
  HttpRequest request;
  request.url = peer().url("/capture");
  request.body = "form=body-text-7";
  request.credentials = std::make_pair(std::string("user@example.test"), std::string("pass-word-9"));
  ASSERT_TRUE(SyncHttpClient::httpRequest(request).has_value());
  const std::vector<Json::Value> captured = peer().captured();
  ASSERT_EQ(captured.size(), 1u);
  std::string authorization;
  for (const Json::Value& header : captured[0]["headers"]) {
    if (header[0].asString() == "Authorization") authorization = header[1].asString();
  }
  const std::string expected = "user@example.test:pass-word-9";
  EXPECT_EQ(authorization,
            "Basic " + base64_encode(reinterpret_cast<const unsigned char*>(expected.data()),
                                     static_cast<unsigned>(expected.size())));
  ASSERT_TRUE(log_->waitFor("Got Content-Type for " + request.url));
  EXPECT_TRUE(log_->waitFor("Submitting curl http(s) request for url " + request.url));
  EXPECT_TRUE(log_->absent("pass-word-9"));
  EXPECT_TRUE(log_->absent("body-text-7"));
}

TEST_F(SyncHttpClientTest, AnAnswerWithoutContentTypeIsPresentWithAnEmptyType) {
  const std::string url = peer().url("/untyped");
  const std::optional<HttpResponse> response = get(url);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "plain");
  EXPECT_EQ(response->contentType, "");
  EXPECT_TRUE(log_->waitFor("Could not get Content-Type for " + url));
}

TEST_F(SyncHttpClientTest, BodiesOfUnannouncedLengthKeepTheSizeLimits) {
  const int64_t collected = CurlClient::kMaxCollectedBody;
  const struct {
    int64_t size;
    std::optional<int64_t> maxFileSize;
    bool sink;
    bool present;
  } cases[] = {
      {100000, 100000, false, true},
      {100001, 100000, false, false},
      {100001, 100000, true, false},
      {collected, std::nullopt, false, true},
      {collected + 1, std::nullopt, false, false},
      {collected + 1, std::nullopt, true, true},  // a sink has no limit of its own
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = peer().url("/chunked?size=" + std::to_string(c.size));
    request.maxFileSize = c.maxFileSize;
    auto sink = std::make_shared<std::ostringstream>();
    if (c.sink) request.sink = sink;
    const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
    ASSERT_EQ(response.has_value(), c.present) << c.size << (c.sink ? " into a sink" : "");
    if (c.present) {
      EXPECT_EQ(static_cast<int64_t>((c.sink ? sink->str() : response->body).size()), c.size);
    } else {
      EXPECT_TRUE(log_->waitFor("Curl returned error " + std::to_string(CURLE_WRITE_ERROR)));
    }
  }
}

TEST_F(SyncHttpClientTest, TheTransferTimeOutEndsAStalledAnswer) {
  HttpRequest request;
  request.url = peer().url("/stall");
  request.timeoutMs = 200;
  const Clock::time_point start = Clock::now();
  expectFailure(SyncHttpClient::httpRequest(request), CURLE_OPERATION_TIMEDOUT, request.url);
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 2.7);
}

TEST_F(SyncHttpClientTest, AHandshakeThatNeverCompletesEndsAtTheConnectTimeOut) {
  // The engine's own bound; the wait below runs on a short one of the same setting.
  EXPECT_EQ(CurlSettings().connectTimeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(CurlSettings::fromConfiguration().connectTimeout, std::chrono::milliseconds(15000));
  CurlSettings settings = CurlSettings::fromConfiguration();
  settings.connectTimeout = std::chrono::milliseconds(200);
  HttpRequest request;
  request.url = test::HttpsTestServer::url("https", peer().silentPort, "/");
  request.timeoutMs = 60000;  // the whole deadline is not what ends it
  const Clock::time_point start = Clock::now();
  expectFailure(SyncHttpClient::httpRequest(request, settings), CURLE_OPERATION_TIMEDOUT, request.url);
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 2.7);
}

TEST_F(SyncHttpClientTest, TheConnectTimeOutComesFromTheSettings) {
  CurlSettings settings = CurlSettings::fromConfiguration();
  settings.connectTimeout = std::chrono::milliseconds(300);
  HttpRequest request;
  request.url = test::HttpsTestServer::url("https", peer().silentPort, "/");
  const Clock::time_point start = Clock::now();
  expectFailure(SyncHttpClient::httpRequest(request, settings), CURLE_OPERATION_TIMEDOUT, request.url);
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 3.3);
}

TEST_F(SyncHttpClientTest, ABodyThatStopsEndsByTheLowSpeedRule) {
  EXPECT_EQ(CurlSettings().lowSpeedTime, std::chrono::seconds(15));
  CurlSettings settings = CurlSettings::fromConfiguration();
  settings.lowSpeedTime = std::chrono::seconds(1);  // the library counts whole seconds
  // The library measures the speed over its last few seconds: at the default limit of 1 byte/s
  // the time begins only once the first 1000 bytes have left that window. Above their rate it
  // begins as the body stops.
  settings.lowSpeedLimit = 100000;
  HttpRequest request;
  request.url = peer().url("/stall-body");
  request.timeoutMs = 60000;  // the whole deadline is not what ends it
  const Clock::time_point start = Clock::now();
  expectFailure(SyncHttpClient::httpRequest(request, settings), CURLE_OPERATION_TIMEDOUT, request.url);
  const double took = secondsSince(start);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 9.0);
}

// Small bounds of every kind, each under a second of the drip (2 bytes every 0.5 s) and 150 ms
// or more apart.
CurlSettings dripSettings() {
  CurlSettings settings = CurlSettings::fromConfiguration();
  settings.connectTimeout = std::chrono::milliseconds(200);
  settings.minimumRate = 1000;
  settings.bundleDownloadBytes = 600;
  settings.driverLookupBytes = 400;
  settings.portalRequestBytes = 100;
  return settings;
}

TEST_F(SyncHttpClientTest, EveryKindOfRequestEndsAtItsDeadlineWhileAServerTrickles) {
  const CurlSettings settings = dripSettings();
  const struct {
    const char* kind;
    int64_t bodyBytes;  // 0: no kind, the request's maxFileSize alone
    std::optional<int64_t> maxFileSize;
    double deadline;
  } cases[] = {
      {"bundle download", settings.bundleDownloadBytes, std::nullopt, 0.8},
      {"driver lookup", settings.driverLookupBytes, std::nullopt, 0.6},
      {"portal request", settings.portalRequestBytes, std::nullopt, 0.3},
      {"a request with a body bound alone", 0, 250, 0.45},
  };
  // At once: each on its own thread, as requests of several hosts run.
  const std::string url = peer().url("/drip");
  std::vector<std::thread> threads;
  std::vector<double> took(std::size(cases), 0);
  std::vector<int> present(std::size(cases), -1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      HttpRequest request;
      request.url = url;
      if (cases[i].bodyBytes > 0) settings.bound(request, cases[i].bodyBytes);
      if (cases[i].maxFileSize) request.maxFileSize = cases[i].maxFileSize;
      request.sink = std::make_shared<std::ostringstream>();
      const Clock::time_point start = Clock::now();
      present[i] = SyncHttpClient::httpRequest(request, settings).has_value();
      took[i] = secondsSince(start);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ(present[i], 0);
    EXPECT_GE(took[i], cases[i].deadline - 0.1);
    EXPECT_LT(took[i], cases[i].deadline + 2.0);
  }
  EXPECT_TRUE(log_->waitForCount("Curl returned error " + std::to_string(CURLE_OPERATION_TIMEDOUT) +
                                     " when handling request: " + peer().url("/drip"),
                                 std::size(cases)));
}

TEST_F(SyncHttpClientTest, TheDefaultDeadlinesAreSizedFromTheBodyBoundAtTheMinimumRate) {
  const CurlSettings settings;
  EXPECT_EQ(settings.minimumRate, 512 * 1024);
  const struct {
    int64_t bytes;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {0, std::chrono::milliseconds(15000)},
      {512 * 1024, std::chrono::milliseconds(16000)},
      {settings.portalRequestBytes, std::chrono::milliseconds(17000)},
      {settings.bundleDownloadBytes, std::chrono::milliseconds(15000 + 128000)},
      {settings.driverLookupBytes, std::chrono::milliseconds(15000 + 128000)},
      {CurlClient::kMaxCollectedBody, std::chrono::milliseconds(15000 + 32000)},
      {int64_t{1} << 50, std::chrono::milliseconds(15000 + (int64_t{1} << 31) * 1000)},
  };
  for (const auto& c : cases) EXPECT_EQ(settings.deadlineFor(c.bytes), c.deadline) << c.bytes;
  HttpRequest request;
  settings.bound(request, 1000);
  EXPECT_EQ(request.maxFileSize, 1000);
  EXPECT_EQ(request.timeoutMs, settings.deadlineFor(1000).count());
}

TEST_F(SyncHttpClientTest, AbortingTransfersEndsARunningDownloadAndNotTheNextOne) {
  HttpRequest request;
  request.url = peer().url("/drip");
  request.sink = std::make_shared<std::ostringstream>();
  request.timeoutMs = 60000;
  std::optional<HttpResponse> response;
  std::atomic<bool> done{false};
  std::thread download([&] {
    response = SyncHttpClient::httpRequest(request);
    done = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return peer().dripping(); }, 10000));
  const Clock::time_point start = Clock::now();
  CurlClient::abortTransfers();
  EXPECT_TRUE(test::waitUntil([&] { return done.load(); }, 5000));
  download.join();
  EXPECT_LT(secondsSince(start), 3.0);
  expectFailure(response, CURLE_ABORTED_BY_CALLBACK, request.url);
  EXPECT_TRUE(get(server_->httpsUrl("/hello.txt")).has_value());
}

TEST_F(SyncHttpClientTest, HeaderValuesWithALineBreakAreRefusedBeforeAnythingIsSent) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"X-Test", "a\r\nX-Injected: 1"}, {"X-Test", "a\nb"}, {"X-Test", "a\rb"}, {"X-Bad\r\nX-Injected", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    HttpRequest request;
    request.url = peer().url("/capture");
    request.headers[c.name] = c.value;
    log_->clear();
    EXPECT_FALSE(SyncHttpClient::httpRequest(request).has_value());
    EXPECT_TRUE(log_->waitFor("Header with a line break refused for request: " + request.url));
  }
  EXPECT_TRUE(peer().captured().empty());
  // A value without one goes as it is.
  HttpRequest request;
  request.url = peer().url("/capture");
  request.headers["X-Test"] = "a b\tc";
  ASSERT_TRUE(SyncHttpClient::httpRequest(request).has_value());
  ASSERT_EQ(peer().captured().size(), 1u);
}

TEST_F(SyncHttpClientTest, LoggedUrlsHaveTheirCredentialsAndSessionKeyMasked) {
  Log::enableString("browser.all", __FILE__, __LINE__);
  const std::string path = "/capture?session_key=key-value-7&a=1";
  HttpRequest request;
  request.url = "https://user-name-3:pass-word-5@127.0.0.1:" + std::to_string(peer().tlsPort) + path;
  ASSERT_TRUE(SyncHttpClient::httpRequest(request).has_value());
  const std::string shown = "https://****@127.0.0.1:" + std::to_string(peer().tlsPort) +
                            "/capture?session_key=****&a=1";
  ASSERT_TRUE(log_->waitFor("Got Content-Type for " + shown));
  EXPECT_TRUE(log_->waitFor("Submitting curl http(s) request for url " + shown));
  for (const char* secret : {"user-name-3", "pass-word-5", "key-value-7"}) {
    EXPECT_TRUE(log_->absent(secret)) << secret;
  }
  // The credentials still went to the server.
  const std::vector<Json::Value> captured = peer().captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0]["path"].asString(), path);
  std::string authorization;
  for (const Json::Value& header : captured[0]["headers"]) {
    if (header[0].asString() == "Authorization") authorization = header[1].asString();
  }
  const std::string credentials = "user-name-3:pass-word-5";
  EXPECT_EQ(authorization, "Basic " + base64_encode(reinterpret_cast<const unsigned char*>(credentials.data()),
                                                    static_cast<unsigned>(credentials.size())));
}

}  // namespace
}  // namespace trelk
