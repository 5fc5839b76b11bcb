// Covers app/client/impl/utrelk/rpc_manager.cpp and rpc_invoker.cpp over scripted device
// connections cached in the test session: interfaces and their errors, the URL's road to the
// query, the request's bytes, the JSON text, and which failures keep the cached connection.
#include "app/client/impl/utrelk/rpc_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "app/client/impl/utrelk/json_helper.h"
#include "app/client/impl/utrelk/rpc_invoker.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "base/log.h"
#include "scripted_framing.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/raw_reply.h"
#include "support/test_session.h"
#include "util/trelk_events.h"

namespace trelk::test {
namespace {

const char* const kInterface =
    "<utrelk_queries>"
    "<query id=\"5\" name=\"get_name.json\"><request/>"
    "<response><parameter name=\"name\" type=\"raw\"/></response></query>"
    "<query id=\"9\" name=\"set\"><request><parameter name=\"v\" type=\"uint16\"/></request><response/></query>"
    "</utrelk_queries>";

std::string nameJson(const std::string& name) {
  Json::Value v;
  v["request"] = Json::Value(Json::objectValue);
  v["response"]["name"] = name;
  std::ostringstream os;
  os << v;
  return os.str();
}

class RpcManagerTest : public ::testing::Test {
 protected:
  RpcManagerTest() {
    Log::enableString("default.trace", __FILE__, __LINE__);
    session->setUTrelkConnectionManager(cache);
  }
  ~RpcManagerTest() override { ConfigurationAccess::resetToDefaults(); }

  // A scripted device cached for the host.
  std::unique_ptr<ScriptedDevice> cached(const std::string& host) {
    auto device = std::make_unique<ScriptedDevice>();
    cache->addConnection(host, device->connection);
    return device;
  }

  struct Call {
    bool ok;
    std::string json;
    int error;
    std::string message;
  };
  Call call(const std::string& url) {
    Call c{false, "", 0, ""};
    c.ok = rpc.invoke(url, c.json, c.error, c.message);
    return c;
  }

  ScopedConfigurationLocated located;
  ScopedCaptureLog log;
  std::shared_ptr<TestSession> session = std::make_shared<TestSession>();
  std::shared_ptr<UTrelkConnectionManager> cache = std::make_shared<UTrelkConnectionManager>();
  RpcManager rpc{session};
};

TEST_F(RpcManagerTest, CallSendsTheQueryIdAndAnswersJson) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message)) << message;
  auto device = cached("dev1");
  device->framing->script(Framing::SUCCESS, rawReply("dev1"));
  const Call c = call("trelk://dev1/get_name.json?");
  ASSERT_TRUE(c.ok) << c.error << " " << c.message;
  EXPECT_EQ(nameJson("dev1"), c.json);
  ASSERT_EQ(1u, device->framing->requests().size());
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 5}), device->framing->requests()[0]);
  EXPECT_TRUE(log->waitFor("Invoking [get_name.json] on dev1"));
  EXPECT_TRUE(log->waitFor("Successfully sent 4 and received 6 bytes"));
  EXPECT_TRUE(log->waitFor("Successfully decoded response into model instance"));
  // The configured exchange times reach the framing.
  EXPECT_EQ((std::vector<int>{5000, 1000}), device->framing->waits());
}

TEST_F(RpcManagerTest, ConfiguredTimesAreReadPerCall) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message)) << message;
  auto device = cached("dev1");
  ASSERT_TRUE(ConfigurationAccess::impl().item(configkey::timeoutRemoteMicroComplete).setFromString("700"));
  ASSERT_TRUE(ConfigurationAccess::impl().item(configkey::timeoutRemoteMicroXmit).setFromString("70"));
  device->framing->script(Framing::SUCCESS, rawReply("x"));
  EXPECT_TRUE(call("trelk://dev1/get_name.json").ok);
  EXPECT_EQ((std::vector<int>{700, 70}), device->framing->waits());
}

TEST_F(RpcManagerTest, HostInterfaceBeforeDefault) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
  const std::string other =
      "<utrelk_queries><query id=\"1\" name=\"other\"><request/><response/></query></utrelk_queries>";
  ASSERT_TRUE(rpc.setInterfaceForHost("dev2", kInterface, message));
  ASSERT_TRUE(rpc.setInterfaceForHost("dev2", other, message));
  EXPECT_EQ(1u, rpc.findInterface("dev2")->count("other"));
  EXPECT_EQ(0u, rpc.findInterface("dev2")->count("get_name.json"));
  EXPECT_EQ(1u, rpc.findInterface("dev1")->count("get_name.json"));
  const Call c = call("trelk://dev2/get_name.json");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(Event::QUERY_MODEL_NO_SUCH_REQUEST, c.error);
  EXPECT_EQ("get_name.json", c.message);
}

TEST_F(RpcManagerTest, LookupErrorsOpenNoConnection) {
  struct Case {
    const char* url;
    bool withDefault;
    int error;
    const char* message;
  };
  const Case cases[] = {
      {"trelk://dev1/get_name.json", false, Event::RPC_INTERFACE_NOT_SET, "dev1"},
      {"trelk://dev1/get_name", true, Event::QUERY_MODEL_NO_SUCH_REQUEST, "get_name"},
      {"trelk://dev1/nothing.json?a=1", true, Event::QUERY_MODEL_NO_SUCH_REQUEST, "nothing.json"},
      {"no url at all", true, Event::INVALID_URL, "no url at all"},
      {"trelk://dev1/set?v=70000", true, Event::QUERY_MODEL_PARAMETER_PARSE_ERROR, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    RpcManager fresh(session);
    std::string message;
    if (k.withDefault) {
      ASSERT_TRUE(fresh.setDefaultInterface(kInterface, message));
    }
    auto device = cached("dev1");
    Call c{false, "", 0, ""};
    c.ok = fresh.invoke(k.url, c.json, c.error, c.message);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(k.error, c.error);
    if (k.message != nullptr) {
      EXPECT_EQ(k.message, c.message);
    }
    EXPECT_TRUE(device->framing->requests().empty());
    EXPECT_EQ(device->connection, cache->getConnection("dev1"));
  }
}

TEST_F(RpcManagerTest, FailedDefaultKeepsTheEarlierOne) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
  EXPECT_FALSE(rpc.setDefaultInterface("<utrelk_queries><query", message));
  EXPECT_EQ(0u, message.find("The following error(s) occurred: \n")) << message;
  message.clear();
  EXPECT_FALSE(rpc.setDefaultInterface(
      "<utrelk_queries><query name=\"x\"><request/><response/></query></utrelk_queries>", message));
  std::string title;
  std::string body;
  ASSERT_TRUE(detailedMessage(Event::QUERY_MODEL_PARSE_ERROR, title, body, "",
                              Configuration::instance->urlSupport(false), ""));
  EXPECT_EQ(title + ": " + body, message);
  EXPECT_FALSE(rpc.setInterfaceForHost("dev1", "<x", message));
  EXPECT_EQ(1u, rpc.findInterface("dev1")->count("get_name.json"));
}

struct ExchangeCase {
  const char* name;
  Framing::result_t result;
  std::vector<uint8_t> reply;
  int error;
  const char* message;
  bool kept;
};

TEST_F(RpcManagerTest, FailuresKeepOrDropTheConnection) {
  const ExchangeCase cases[] = {
      {"device exception 4", Framing::NOTIFICATION, {0, 0, 0, 4}, Event::UTRELK_APPLICATION_EXCEPTION,
       "TP_E_NO_ACCESS", true},
      {"unreadable exception", Framing::NOTIFICATION, {0, 4}, Event::DATA_TRANSMISSION_PROBLEM, "", false},
      {"short reply", Framing::SUCCESS, {0, 4, 'd'}, Event::QUERY_RESPONSE_DECODE_FAILURE, "", true},
      {"bytes after the reply", Framing::SUCCESS, {0, 1, 'd', 0}, Event::UNEXPECTED_RESPONSE_SIZE, "4", true},
      {"silence", Framing::NONE_AVAIL, {}, Event::DATA_TRANSMISSION_PROBLEM, "", false},
      {"send failure", Framing::SEND_FAIL, {}, Event::QUERY_SEND_FAILURE, "", false},
      {"receive failure", Framing::RECV_FAIL, {}, Event::QUERY_RESPONSE_RECV_FAILURE, "", false},
  };
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
  for (const ExchangeCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto device = cached("dev1");
    device->framing->script(k.result, k.reply);
    const Call c = call("trelk://dev1/get_name.json");
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(k.error, c.error);
    EXPECT_EQ(k.message, c.message);
    EXPECT_EQ(k.kept, cache->getConnection("dev1") == device->connection);
    EXPECT_EQ(k.kept, device->framing->isOpen());
    if (k.kept) {
      // The next call goes over the same connection.
      device->framing->script(Framing::SUCCESS, rawReply("again"));
      EXPECT_TRUE(call("trelk://dev1/get_name.json").ok);
      EXPECT_EQ(2u, device->framing->requests().size());
    }
  }
  EXPECT_TRUE(log->waitFor("Communication with device ok, but device application threw exception 4"));
  EXPECT_TRUE(log->waitFor("Communication with device failed, removing connection from cache - ec=2000058"));
  EXPECT_TRUE(log->waitFor("executeRequest (decode) failed"));
  EXPECT_TRUE(log->waitFor("Unexpected response - 4 bytes received, expected 3"));
  EXPECT_TRUE(log->waitFor("Communication with host dev1 failed, ec=2000032"));
}

TEST_F(RpcManagerTest, TheJsonTextEscapesMarkupAndKeepsItsValue) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
  auto device = cached("dev1");
  const std::string name = "</script><b>&amp;";
  device->framing->script(Framing::SUCCESS, rawReply(name));
  const Call c = call("trelk://dev1/get_name.json");
  ASSERT_TRUE(c.ok) << c.error << " " << c.message;
  for (const char* markup : {"<", ">", "&"}) EXPECT_EQ(std::string::npos, c.json.find(markup)) << c.json;
  EXPECT_NE(std::string::npos, c.json.find("\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;")) << c.json;
  Json::Value parsed;
  std::string errors;
  ASSERT_TRUE(JsonHelper::parse(c.json, parsed, errors)) << errors;
  EXPECT_EQ(name, parsed["response"]["name"].asString());
}

TEST_F(RpcManagerTest, ClosedCachedConnectionIsNotUsed) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
  auto device = cached("dev1");
  device->connection->close();
  // Not logged in: the new connect fails with the factory's code and the host.
  const Call c = call("trelk://dev1/get_name.json");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(Event::NOT_LOGGED_IN, c.error);
  EXPECT_EQ("dev1", c.message);
  EXPECT_TRUE(device->framing->requests().empty());
}

TEST_F(RpcManagerTest, OversizedRequestFailsBeforeAnyConnection) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(
      "<utrelk_queries><query id=\"2\" name=\"put\"><request><parameter name=\"data\" type=\"raw\"/></request>"
      "<response/></query></utrelk_queries>",
      message));
  auto device = cached("dev1");
  const Call c = call("trelk://dev1/put?data=" + std::string(1500, 'a'));
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(Event::QUERY_SEND_FAILURE, c.error);
  EXPECT_TRUE(log->waitFor("executeRequest (encoding) failed"));
  EXPECT_TRUE(device->framing->requests().empty());
}

TEST_F(RpcManagerTest, InvokerWithoutHostOrParameters) {
  const QueryModelPtr model = RpcManager::parse(kInterface, *std::make_unique<std::string>())->at("get_name.json");
  // splitUrl refuses a URL without a scheme; the invoker on its own reports such a URL too.
  RpcInvoker invoker(session, model, "no-url");
  EXPECT_EQ(nullptr, invoker.invoke());
  EXPECT_EQ(Event::INVALID_URL, invoker.errorCode());
  EXPECT_EQ("no-url", invoker.errorMessage());
}

TEST_F(RpcManagerTest, CallsRunInParallelWhileInterfacesChange) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
  auto a = cached("a");
  auto b = cached("b");
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    std::string m;
    for (int i = 0; i < 200 && !stop; ++i) {
      EXPECT_TRUE(rpc.setInterfaceForHost(i % 2 ? "a" : "b", kInterface, m));
      EXPECT_TRUE(rpc.setDefaultInterface(kInterface, m));
    }
  });
  std::atomic<int> failures{0};
  auto caller = [&](const std::string& host) {
    for (int i = 0; i < 50; ++i) {
      std::string json;
      int error = 0;
      std::string m;
      if (!rpc.invoke("trelk://" + host + "/get_name.json", json, error, m)) ++failures;
    }
  };
  for (int i = 0; i < 50; ++i) {
    a->framing->script(Framing::SUCCESS, rawReply("a"));
    b->framing->script(Framing::SUCCESS, rawReply("b"));
  }
  std::thread ta(caller, "a");
  std::thread tb(caller, "b");
  ta.join();
  tb.join();
  stop = true;
  setter.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(50u, a->framing->requests().size());
  EXPECT_EQ(50u, b->framing->requests().size());
}

TEST_F(RpcManagerTest, CallsToTwoHostsOverlap) {
  std::string message;
  ASSERT_TRUE(rpc.setDefaultInterface(kInterface, message));
  auto a = cached("a");
  auto b = cached("b");
  a->framing->delayAnswers(std::chrono::milliseconds(400));
  b->framing->delayAnswers(std::chrono::milliseconds(600));
  a->framing->script(Framing::SUCCESS, rawReply("a"));
  b->framing->script(Framing::SUCCESS, rawReply("b"));
  const auto begun = std::chrono::steady_clock::now();
  bool okA = false;
  bool okB = false;
  std::thread ta([&] { okA = call("trelk://a/get_name.json").ok; });
  std::thread tb([&] { okB = call("trelk://b/get_name.json").ok; });
  ta.join();
  tb.join();
  const auto wall = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
  // Close to the longer call (600 ms), far from the sum (1000 ms).
  EXPECT_GE(wall, std::chrono::milliseconds(600));
  EXPECT_LT(wall, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace trelk::test
