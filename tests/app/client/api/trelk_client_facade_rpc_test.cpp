// Covers app/client/api/trelk_client_facade_impl.cpp's RPC calls: interfaces per session and per
// host, the JSON error text and its log line, and a call after the web UI logged the session out.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "app/client/api/trelk_client_facade_impl.h"
#include "base/configuration.h"
#include "facade_rig.h"
#include "support/run_program.h"
#include "util/trelk_events.h"

namespace trelk::test {
namespace {

using RpcTest = FacadeTest;

const char* const kInterface =
    "<utrelk_queries><query id=\"5\" name=\"get_name.json\"><request/>"
    "<response><parameter name=\"name\" type=\"raw\"/></response></query></utrelk_queries>";

std::string urlOf(const std::string& host, const std::string& query) {
  return "trelk://" + host + "/" + query + "?";
}

// The event and the detail of a JSON error text; -1 when the text is no such error.
std::pair<int, std::string> errorOf(const std::string& json) {
  Json::Value value;
  std::istringstream in(json);
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) return {-1, errors};
  const Json::Value& error = value["error"];
  if (!error.isObject() || !error["event"].isInt()) return {-1, json};
  return {error["event"].asInt(), error["detail"].asString()};
}

int invoke(TrelkClientFacade::Handle handle, const std::string& url, std::string& json) {
  return TrelkClientFacade::rpcInvoke(handle, url, json);
}

TEST_F(RpcTest, NoInterfaceGivesAJsonErrorThatPythonReads) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    CaptureLog& log = captureUntilShutdown();
    const std::string url = urlOf(kDevice, "get_name.json");
    std::string json;
    ASSERT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE, invoke(handle, url, json));
    std::string header;
    std::string body;
    ASSERT_TRUE(detailedMessage(Event::RPC_INTERFACE_NOT_SET, header, body, "",
                                Configuration::instance->urlSupport(false), kDevice));
    // python3 finds exactly the four members, with detailedMessage's texts and the host as detail.
    const char* const check =
        "import json,sys\n"
        "e = json.loads(sys.stdin.read())\n"
        "assert list(e) == ['error'], e\n"
        "e = e['error']\n"
        "assert sorted(e) == ['body', 'detail', 'event', 'header'], e\n"
        "assert e['event'] == int(sys.argv[1]), e\n"
        "assert e['header'] == sys.argv[2], e['header']\n"
        "assert e['body'] == sys.argv[3], e['body']\n"
        "assert e['detail'] == sys.argv[4], e['detail']\n"
        "print('ok')\n";
    std::string out;
    EXPECT_EQ(0, runProgram({"python3", "-c", check, std::to_string(Event::RPC_INTERFACE_NOT_SET),
                             header, body, kDevice},
                            json, out))
        << json << out;
    EXPECT_EQ("ok\n", out);
    EXPECT_TRUE(log.waitFor("rpcInvoke on " + url + " failed with status 2000067"));
  });
}

TEST_F(RpcTest, InterfacesPerSessionAndPerHost) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    const TrelkClientFacade::Handle other = openClient();
    std::string message;
    std::string json;
    // A host's interface applies to that host only.
    ASSERT_EQ(TRELK_OK,
              TrelkClientFacade::rpcSetInterface(handle, "a.example.test", kInterface, message))
        << message;
    EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE,
              invoke(handle, urlOf("a.example.test", "nothing.json"), json));
    EXPECT_EQ(std::make_pair(int(Event::QUERY_MODEL_NO_SUCH_REQUEST), std::string("nothing.json")),
              errorOf(json));
    EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE, invoke(handle, urlOf(kDevice, "nothing.json"), json));
    EXPECT_EQ(std::make_pair(int(Event::RPC_INTERFACE_NOT_SET), std::string(kDevice)),
              errorOf(json));
    // The session's default; the other session has none.
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::rpcSetDefaultInterface(handle, kInterface, message))
        << message;
    EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE, invoke(handle, urlOf(kDevice, "nothing.json"), json));
    EXPECT_EQ(int(Event::QUERY_MODEL_NO_SUCH_REQUEST), errorOf(json).first);
    EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE, invoke(other, urlOf(kDevice, "nothing.json"), json));
    EXPECT_EQ(int(Event::RPC_INTERFACE_NOT_SET), errorOf(json).first);
    // XML that does not read keeps the earlier default, with the reader's message.
    for (const char* broken :
         {"<utrelk_queries><query", "<utrelk_queries><query name=\"x\"><request/></query>"}) {
      SCOPED_TRACE(broken);
      message.clear();
      EXPECT_EQ(TRELK_FAILED, TrelkClientFacade::rpcSetDefaultInterface(handle, broken, message));
      EXPECT_FALSE(message.empty());
      EXPECT_EQ(TRELK_FAILED,
                TrelkClientFacade::rpcSetInterface(handle, "a.example.test", broken, message));
      EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE,
                invoke(handle, urlOf(kDevice, "nothing.json"), json));
      EXPECT_EQ(
          std::make_pair(int(Event::QUERY_MODEL_NO_SUCH_REQUEST), std::string("nothing.json")),
          errorOf(json));
      EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE,
                invoke(handle, urlOf("a.example.test", "nothing.json"), json));
      EXPECT_EQ(int(Event::QUERY_MODEL_NO_SUCH_REQUEST), errorOf(json).first);
    }
    // A URL that does not split.
    EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE, invoke(handle, "no url", json));
    EXPECT_EQ(std::make_pair(int(Event::INVALID_URL), std::string("no url")), errorOf(json));
  });
}

TEST_F(RpcTest, AfterAWebUiLogoutCallsAreNotLoggedIn) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle handle = openClient();
    std::string message;
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::rpcSetDefaultInterface(handle, kInterface, message))
        << message;
    std::string bytes;
    std::string mime;
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::fetchUrl(handle, "trelk://self/logout", "", "", false,
                                                    bytes, mime));
    std::string json;
    EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE,
              invoke(handle, urlOf(kDevice, "get_name.json"), json));
    EXPECT_EQ(int(Event::NOT_LOGGED_IN), errorOf(json).first) << json;
  });
}

TEST(RpcFailureTest, ACodeOf0IsAnInternalErrorNeverASuccess) {
  ScopedCaptureLog log;
  ScopedConfigurationLocated located;
  struct Case {
    int error;
    int reported;
  };
  for (const Case& c :
       {Case{0, Event::INTERNAL_ERROR}, Case{Event::NOT_LOGGED_IN, Event::NOT_LOGGED_IN}}) {
    SCOPED_TRACE(c.error);
    const std::string json = TrelkClientFacadeImpl::rpcFailure("trelk://h/q?", c.error, "m");
    EXPECT_EQ(std::make_pair(c.reported, std::string("m")), errorOf(json));
    EXPECT_TRUE(
        log->waitFor("rpcInvoke on trelk://h/q? failed with status " + std::to_string(c.reported)));
  }
}

}  // namespace
}  // namespace trelk::test
