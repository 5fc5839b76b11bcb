// Covers app/client/api/trelk_client_facade_impl.cpp's fetchUrl and its road through
// app/client/impl/request_handler/abstract_request_handler_impl.cpp: web UI commands, a posted
// login and a device URL.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "app/client/api/api_session.h"
#include "app/client/api/core/session_interface.h"
#include "app/client/api/trelk_client_facade_impl.h"
#include "facade_rig.h"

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

TEST_F(FetchUrlTest, WebUiPagesAndTheDiscoverFallback) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    CaptureLog& log = captureUntilShutdown();
    std::string bytes;
    std::string mime;
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::fetchUrl(handle, "trelk://self/about", "", "", false,
                                                    bytes, mime));
    EXPECT_EQ("text/html", mime);
    EXPECT_NE(std::string::npos, bytes.find(kClient)) << bytes;
    // An unknown command answers the discover page.
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::fetchUrl(handle, "trelk://self/no_such_command", "", "",
                                                    false, bytes, mime));
    EXPECT_EQ("text/html", mime);
    EXPECT_NE(std::string::npos, bytes.find("<ul id=\"devices\">")) << bytes;
    EXPECT_TRUE(log.waitFor("No command associated with magic URL trelk://self/no_such_command"));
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
    EXPECT_EQ("text/html", mime);
    const Json::Value answer = jsonpValue(bytes, "cb");
    ASSERT_TRUE(answer.isObject()) << bytes;
    const std::string key = sessionKey(handle);
    EXPECT_EQ(key, answer["session_key"].asString()) << bytes;
    EXPECT_EQ(64u, key.size());
    // The forced login made a new peer, and with it a new key.
    EXPECT_NE(before, key);
  });
}

TEST_F(FetchUrlTest, ADeviceUrlRunsTheDeviceRequestController) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    CaptureLog& log = captureUntilShutdown();
    std::string bytes;
    std::string mime;
    // No driver can be had for the device (nothing serves it): the controller's error page.
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::fetchUrl(handle, std::string("trelk://") + kDevice + "/",
                                                    "", "", false, bytes, mime));
    EXPECT_EQ(0u, mime.find("text/html")) << mime;
    EXPECT_NE(std::string::npos, bytes.find("<html")) << bytes;
    EXPECT_TRUE(log.waitFor("An error occurred when handling magic url: "));
    EXPECT_FALSE(log.contains("No command associated with magic URL"));
  });
}

}  // namespace
}  // namespace trelk::test
