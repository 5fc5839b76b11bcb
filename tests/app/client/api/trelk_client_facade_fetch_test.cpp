// Covers app/client/api/trelk_client_facade_impl.cpp's fetchUrl and its road through
// app/client/impl/request_handler/abstract_request_handler_impl.cpp: web UI commands, a posted
// login, a device URL, and a device URL whose driver download trickles.
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "app/client/api/api_session.h"
#include "app/client/api/core/session_interface.h"
#include "app/client/api/trelk_client_facade_impl.h"
#include "base/environment_common.h"
#include "facade_rig.h"
#include "support/server_process.h"
#include "support/thread_registry.h"  // waitUntil

namespace trelk::test {
namespace {

using FetchUrlTest = FacadeTest;

// The JSON value inside a JSONP answer `callback(...)`.
Json::Value jsonpValue(const std::string& answer, const std::string& callback) {
  Json::Value value;
  if (answer.compare(0, callback.size() + 1, callback + "(") != 0 || answer.empty() ||
      answer.back() != ')') {
    return value;
  }
  std::istringstream in(answer.substr(callback.size() + 1, answer.size() - callback.size() - 2));
  std::string errors;
  (void)Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors);
  return value;
}

struct Fetched {
  int status = -1;
  std::string bytes;
  std::string mime;
};

Fetched fetch(TrelkClientFacade::Handle handle, const std::string& url) {
  Fetched f;
  f.status = TrelkClientFacade::fetchUrl(handle, url, "", "", false, f.bytes, f.mime);
  return f;
}

TEST_F(FetchUrlTest, WebUiPagesAndTheDiscoverFallback) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    CaptureLog& log = captureUntilShutdown();
    const Fetched about = fetch(handle, "trelk://self/about");
    ASSERT_EQ(TRELK_OK, about.status);
    EXPECT_EQ("text/html", about.mime);
    EXPECT_NE(std::string::npos, about.bytes.find(kClient)) << about.bytes;
    // An unknown command answers the discover page.
    const Fetched unknown = fetch(handle, "trelk://self/no_such_command");
    ASSERT_EQ(TRELK_OK, unknown.status);
    EXPECT_EQ("text/html", unknown.mime);
    EXPECT_NE(std::string::npos, unknown.bytes.find("<ul id=\"devices\">")) << unknown.bytes;
    EXPECT_TRUE(log.waitFor("No command associated with magic URL trelk://self/no_such_command"));
    // A device URL: no driver can be had for the device (nothing serves it), so the device-request
    // controller answers its error page.
    const Fetched device = fetch(handle, std::string("trelk://") + kDevice + "/");
    EXPECT_EQ(TRELK_OK, device.status);
    EXPECT_EQ(0u, device.mime.find("text/html")) << device.mime;
    EXPECT_NE(std::string::npos, device.bytes.find("<html")) << device.bytes;
    EXPECT_TRUE(log.waitFor("An error occurred when handling magic url: "));
    EXPECT_EQ(1u, log.count("No command associated with magic URL"));
  });
}

// Without any skin (none installed in the home, no bundle where the setting points) a page is no
// answer: the call fails instead of handing the template error page out as OK.
TEST_F(FetchUrlTest, APageWithoutAnySkinFails) {
  inNamespace([this] {
    const std::string empty = inHome("no-bundles");
    ASSERT_TRUE(CommonEnvironment::ensureDirExists(empty));
    startEngine({{"skinBundleDirOverride", empty}});
    const TrelkClientFacade::Handle handle = openClient();
    CaptureLog& log = captureUntilShutdown();
    for (const std::string url : {"trelk://self/about", "trelk://self/no_such_command"}) {
      SCOPED_TRACE(url);
      const Fetched page = fetch(handle, url);
      EXPECT_EQ(TRELK_FAILED, page.status) << page.bytes;
    }
    EXPECT_TRUE(log.waitFor("No skin: none is installed"));
  });
}

std::string sessionKey(TrelkClientFacade::Handle handle) {
  return TrelkClientFacadeImpl::accessInstance(false)->session(handle)->session().getSessionKey();
}

TEST_F(FetchUrlTest, APostedLoginAnswersTheNewSessionKey) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    const std::string before = sessionKey(handle);
    std::string bytes;
    std::string mime;
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::fetchUrl(
                            handle, "trelk://self/login/execute",
                            std::string("email=client%40example.test&password=secret&callback=cb"),
                            "application/x-www-form-urlencoded", true, bytes, mime));
    EXPECT_EQ("application/javascript", mime);
    const Json::Value answer = jsonpValue(bytes, "cb");
    ASSERT_TRUE(answer.isObject()) << bytes;
    const std::string key = sessionKey(handle);
    EXPECT_EQ(key, answer["session_key"].asString()) << bytes;
    EXPECT_EQ(64u, key.size());
    // The forced login made a new peer, and with it a new key.
    EXPECT_NE(before, key);
  });
}

// Serves every GET on 127.0.0.1:80 with 2 bytes every 0.5 s, never ending; makes DIR/listening
// once it listens and DIR/started when a request came.
const char kDripServer[] = R"(
import http.server, os, sys, time
class Drip(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        open(os.path.join(sys.argv[1], "started"), "a").close()
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.end_headers()
        try:
            for _ in range(600):
                self.wfile.write(b"PK")
                self.wfile.flush()
                time.sleep(0.5)
        except OSError:
            pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 80), Drip)
open(os.path.join(sys.argv[1], "listening"), "a").close()
server.serve_forever()
)";

TEST_F(FetchUrlTest, ADriverDownloadThatTricklesHoldsNeitherOtherPagesNorShutDown) {
  inNamespace([this] {
    ServerProcess drip;
    ASSERT_TRUE(drip.start({"python3", "-c", kDripServer, temp.str()}, (temp / "drip.out").string()));
    ASSERT_TRUE(waitUntil([&] { return !drip.running() || boost::filesystem::exists(temp / "listening"); }, 10000));
    ASSERT_TRUE(boost::filesystem::exists(temp / "listening")) << fileText((temp / "drip.out").string());
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    CaptureLog& log = captureUntilShutdown();
    std::atomic<bool> deviceDone{false};
    std::thread device([&] {
      (void)fetch(handle, std::string("trelk://") + kDevice + "/");
      deviceDone = true;
    });
    EXPECT_TRUE(waitUntil([&] { return boost::filesystem::exists(temp / "started"); }, 20000)) << [&] {
      std::string text = fileText((temp / "drip.out").string());
      for (const auto& line : log.lines()) text += line.text + "\n";
      return text;
    }();
    // Another page answers while the download holds its request.
    const Fetched about = fetch(handle, "trelk://self/about");
    EXPECT_EQ(TRELK_OK, about.status);
    EXPECT_NE(std::string::npos, about.bytes.find(kClient)) << about.bytes;
    EXPECT_FALSE(deviceDone.load());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::shutdown());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(waitUntil([&] { return deviceDone.load(); }, 5000));
    device.join();
  });
}

// The host's browser headers decide: another origin gets no session data, the engine's own pages
// do; header names in any case.
TEST_F(FetchUrlTest, WithTheRequestsHeadersOnlyTheEnginesOwnPagesGetSessionData) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    const std::string url = "http://127.0.0.1:8080/trelk/hosted_plugin/read_active_user_jsonp?callback=cb";
    const struct {
      std::map<std::string, std::string> headers;
      int status;
    } cases[] = {
        {{{"Origin", "http://127.0.0.1:9090"}}, TRELK_FAILED},
        {{{"REFERER", "http://evil.example/"}}, TRELK_FAILED},
        {{}, TRELK_FAILED},
        {{{"Referer", "http://127.0.0.1:8080/trelk/hosted_plugin/discover"}}, TRELK_OK},
        {{{"origin", "http://127.0.0.1:8080"}}, TRELK_OK},
    };
    for (const auto& c : cases) {
      std::string bytes;
      std::string mime;
      const std::string shown = c.headers.empty() ? std::string("no headers") : c.headers.begin()->second;
      EXPECT_EQ(c.status, TrelkClientFacade::fetchUrl(handle, url, "", "", false, c.headers, bytes, mime)) << shown;
      if (c.status == TRELK_FAILED) {
        EXPECT_TRUE(bytes.empty()) << bytes;
      }
    }
    // The form without headers is the host's own call.
    EXPECT_EQ(TRELK_OK, fetch(handle, url).status);
  });
}

}  // namespace
}  // namespace trelk::test
