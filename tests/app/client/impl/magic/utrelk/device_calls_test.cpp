// Covers app/client/impl/magic/utrelk/device_request_task.cpp, device_request_success_command.cpp,
// magic_rendering_helper.cpp and utrelk_controller_impl.cpp with device calls from end to end: a
// logged-in test session with a real connection cache and driver manager, the loopback
// basestation and device inside the remote connect tests' network namespace (stund for the
// rendezvous), pages through the web UI's handler, the loopback front and headless Chromium.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/magic/utrelk/device_request_success_command.h"
#include "app/client/impl/utrelk/rpc_manager.h"
#include "app/clientpeer/remote_connect_rig.h"
#include "base/log.h"
#include "device_pages_rig.h"
#include "support/capture_log.h"
#include "support/headless_browser.h"
#include "support/peers/loopback_device.h"
#include "support/raw_reply.h"
#include "support/test_session_client_peer.h"
#include "support/webui_front.h"
#include "util/http_utils.h"
#include "util/string_utils.h"
#include "util/trelk_error.h"
#include "util/trelk_events.h"

// After the client peer's headers: its enumerator LocalConnection hides the class of that name.
#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"

namespace trelk::test {
namespace {

const std::string kPrefix = std::string("trelk://") + kDevice;

LoopbackDevice::Answer rawText(const std::string& text) {
  return LoopbackDevice::Answer{LoopbackDevice::Answer::REPLY, rawReply(text)};
}

LoopbackDevice::Answer bytes(LoopbackDevice::Bytes b) {
  return LoopbackDevice::Answer{LoopbackDevice::Answer::REPLY, std::move(b)};
}

// Markup a device may answer: it must never run in the web UI.
const std::string kScript =
    "<script>document.title='4242'</script><img src=x onerror=document.title=4343>";

class DeviceCallsTest : public RemoteConnectFixture {
 protected:
  DeviceCallsTest() { Log::enableString("browser.all", __FILE__, __LINE__); }

  // The body with the device behind its basestation, its bundle unpacked, and the web UI's
  // session logged in through its client peer.
  template <typename Body>
  void withDevice(Body body) {
    withStund([this, body] {
      pages = std::make_unique<DevicePagesRig>();
      basestationRoadOnly();
      pages->bundle(kDevice);
      LoopbackDevice::Options deviceOptions;
      deviceOptions.reconnect = true;
      LoopbackDevice device(deviceOptions);
      ASSERT_TRUE(device.start());
      LoopbackBasestation bs(basestationFor(device));
      ASSERT_TRUE(bs.start());
      session = pages->rig.session;
      ClientPeerProfile profile;
      profile.certificate = remoteCerts().client();
      profile.roots = {remoteCerts().root()};
      profile.settings = testSettings();
      profile.factory = factory;
      session->setClientPeerHooks(clientPeerHooks(profile));
      int event = 0;
      ASSERT_TRUE(session->login("client@example.test", "", event, false, nullptr, 0)) << event;
      body(device);
      pages->connections->clear();
      session->logout();
      // Lets go of the last LAN search's callback, which the stub holds while it is not finished.
      factory->discovery.finish(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer());
      bs.stop();
      device.stop();
      session.reset();
      pages.reset();
    });
  }

  WebUiRig::Answer get(const std::string& pathAndQuery) {
    return pages->rig.request(kPrefix + pathAndQuery);
  }
  static std::string rowOf(const std::string& name, const std::string& value) {
    return "<tr><td>" + name + "</td><td><b>" + value + "</b></td></tr>\n";
  }

  ScopedCaptureLog log;
  std::unique_ptr<DevicePagesRig> pages;
  std::shared_ptr<TestSession> session;
};

TEST_F(DeviceCallsTest, ACallShowsItsRowsWithoutTemplateAndTheReplysSymbolsInOne) {
  withDevice([this](LoopbackDevice& device) {
    // A POST to a path that names no query: no connection is made for it.
    const auto posted =
        pages->rig.post(kPrefix + "/nothing", "a=1", "application/x-www-form-urlencoded");
    EXPECT_EQ(pageFacts(posted.body)["ids"]["header"].asString(),
              errorTitle(Event::QUERY_MODEL_NO_SUCH_REQUEST));
    EXPECT_EQ(device.handshakes(), 0u);

    device.answer(1, rawText("Lamp"));
    device.answer(2, bytes({0, 7}));
    const auto text = get("/get_text");
    ASSERT_EQ(text.result, MagicHandler::kAnswered);
    EXPECT_EQ(text.mimeType, "text/html");
    EXPECT_NE(text.body.find(rowOf("text", "Lamp")), std::string::npos) << text.body;
    const std::string missing = (pages->bundleDir(kDevice) / "trelk/get_text.tpt").string();
    EXPECT_NE(pageFacts(text.body)["ids"]["message"].asString().find("Note: Template file '" +
                                                                     missing + "'"),
              std::string::npos)
        << text.body;
    const auto level = get("/set_level?N=513");
    EXPECT_NE(level.body.find(rowOf("level", "7")), std::string::npos) << level.body;
    ASSERT_EQ(device.requests().size(), 2u);
    EXPECT_EQ(device.requests()[0].bytes, (LoopbackDevice::Bytes{0, 0, 0, 1}));
    EXPECT_EQ(device.requests()[1].bytes, (LoopbackDevice::Bytes{0, 0, 0, 2, 2, 1}));
    // Request parameters cannot stand in for the page's own markup.
    const std::string script = HttpUtils::urlencode("<script>document.title=1</script>");
    const auto standIn =
        get("/get_text?output_rows=" + script + "&input_rows=" + script + "&_message=" + script);
    EXPECT_EQ(pageFacts(standIn.body)["scripts"].asInt(), 0) << standIn.body;
    EXPECT_NE(standIn.body.find(rowOf("text", "Lamp")), std::string::npos) << standIn.body;

    pages->put(kDevice, "trelk/get_text.tpt",
               "text=[${text}] R=[${_RESPONSE.text}] host=[${_host}] email=[${_email}] "
               "type=[${_connection_type}] "
               "hw=[${_hw_version}] query=[${_query}]");
    pages->put(kDevice, "trelk/set_level.tpt", "N=[${_REQUEST.N}] level=[${level}]");
    const auto withTemplate = get("/get_text");
    const auto connection = pages->connections->getConnection(kDevice);
    ASSERT_TRUE(connection);
    EXPECT_EQ(withTemplate.body, "text=[Lamp] R=[Lamp] host=[" + std::string(kDevice) +
                                     "] email=[client@example.test] type=[P2P] hw=[" +
                                     connection->microVersion() + "] query=[get_text]");
    EXPECT_EQ(get("/set_level?N=9").body, "N=[9] level=[7]");
    // One connect, cached, for every call.
    EXPECT_EQ(device.handshakes(), 1u);
    EXPECT_EQ(device.requests().size(), 5u);
    ASSERT_TRUE(log->flush());
    EXPECT_EQ(log->count("Executing uTrelk magic request "), 6u);
    EXPECT_EQ(log->count("Executing uTrelk magic request " + kPrefix + "/set_level?N=9, kind is 0"),
              1u);
  });
}

TEST_F(DeviceCallsTest, AJsonQueryAnswersTheCallsJsonWithoutMarkup) {
  withDevice([this](LoopbackDevice& device) {
    pages->put(kDevice, "trelk/status.tpt", "the template is not used");
    device.answer(3, rawText(kScript + " & \"quoted\""));
    const auto answer = get("/status.json");
    ASSERT_EQ(answer.result, MagicHandler::kAnswered);
    EXPECT_EQ(answer.mimeType, DeviceRequestSuccessCommand::kJsonMimeType);
    EXPECT_EQ(answer.body.find('<'), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find('>'), std::string::npos) << answer.body;

    RpcManager rpc(session);
    std::string message;
    ASSERT_TRUE(rpc.setDefaultInterface(kDeviceQueries, message)) << message;
    std::string json;
    int error = 0;
    ASSERT_TRUE(rpc.invoke(kPrefix + "/status.json?", json, error, message))
        << error << " " << message;
    std::string same;
    ASSERT_EQ(runProgram({"python3", "-c",
                          "import json,sys; a,b=sys.stdin.read().split('\\0'); "
                          "print(json.loads(a)==json.loads(b), json.loads(a)['response']['text'])"},
                         answer.body + std::string(1, '\0') + json, same),
              0);
    EXPECT_EQ(same, "True " + kScript + " & \"quoted\"\n");
    EXPECT_EQ(device.handshakes(), 1u);
  });
}

TEST_F(DeviceCallsTest, ADriverThatAsksForTheSessionKeyGetsIt) {
  withDevice([this](LoopbackDevice& device) {
    pages->put(kDevice, "manifest.json",
               "{\"manifest_version\": 1, \"require_session_key\": true}");
    const std::string key = "Key-_0=";
    session->setSessionKey(key);
    device.answer(1, rawText("ok"));
    const struct {
      std::string query;
      int error;  // 0: the call runs
    } cases[] = {
        {"", Event::SESSION_KEY_MISSING},
        {"?session_key=", Event::SESSION_KEY_MISSING},
        {"?session_key=Key-_1%3D", Event::SESSION_KEY_INVALID},
        {"?session_key=" + key, 0},
        {"?session_key=%4B%65%79%2D%5F%30%3D", 0},
    };
    size_t calls = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      const auto answer = get("/get_text" + c.query);
      ASSERT_EQ(answer.result, MagicHandler::kAnswered);
      const Json::Value facts = pageFacts(answer.body);
      if (c.error != 0) {
        EXPECT_EQ(facts["ids"]["header"].asString(), errorTitle(c.error)) << answer.body;
      } else {
        ++calls;
        EXPECT_EQ(facts["ids"]["header"].asString(), "get_text") << answer.body;
      }
      EXPECT_EQ(device.requests().size(), calls);
    }
    ASSERT_TRUE(log->flush());
    EXPECT_TRUE(log->absent("session_key=" + key));
  });
}

TEST_F(DeviceCallsTest, TheBrowserSubmitsTheFormFollowsTheListAndRunsNoDeviceMarkup) {
  if (!HeadlessBrowser::available())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  withDevice([this](LoopbackDevice& device) {
    device.answer(1, rawText(kScript));
    device.answer(2, bytes({0, 7}));
    // The front serves the history too: the device page reads it from its own origin.
    WebUiFront front(session, {"/history_read_jsonp"});
    ASSERT_TRUE(front.running());
    for (const char* path : {"/", "/get_text", "/set_level"}) front.addDevicePath(path, kPrefix);
    (void)Singleton<MagicHistory>::accessInstance(true);
    Singleton<MagicHistory>::accessInstance(false)->visitHost("seen.example");
    // The rows of a reply with markup hold text only.
    const auto rows = get("/get_text");
    EXPECT_EQ(pageFacts(rows.body)["scripts"].asInt(), 0) << rows.body;
    EXPECT_NE(rows.body.find(rowOf("text", htmlEscape(kScript))), std::string::npos) << rows.body;

    // The form page, with a user's typing and click as a script of the installed skin ('@' opens
    // a directive, braces a block: the script has neither).
    const std::string form = (pages->rig.data / "skins/trelk/templates/show_form.tpt").string();
    ASSERT_TRUE(boost::filesystem::exists(form));
    writeFile(
        form,
        fileText(form) +
            "<script>document.getElementById('output')||(document.getElementById('N').value='513',"
            "document.getElementById('query').submit());"
            "document.getElementById('output')&&fetch('/trelk/hosted_plugin/history_read_jsonp?callback=f')"
            ".then(r=>r.text()).then(t=>document.getElementById('output').setAttribute('data-history',t));"
            "</script>\n");
    std::string dom;
    ASSERT_TRUE(HeadlessBrowser::dumpDom(front.at("/set_level?_show_form"), dom));
    Json::Value facts = pageFacts(dom);
    EXPECT_NE(dom.find("<b>7</b>"), std::string::npos) << dom;
    ASSERT_EQ(facts["forms"].size(), 1u) << dom;
    EXPECT_EQ(facts["forms"][0]["inputs"][0].asString(), "N");
    ASSERT_FALSE(device.requests().empty());
    EXPECT_EQ(device.requests().back().bytes, (LoopbackDevice::Bytes{0, 0, 0, 2, 2, 1}));
    // The history the page read from its own origin: the host seen before and the device it reached.
    EXPECT_NE(dom.find("data-history=\"f({ &quot;hosts&quot;: [&quot;seen.example&quot;, &quot;" + std::string(kDevice) +
                       "&quot;] })\""),
              std::string::npos)
        << dom;
    (void)Singleton<MagicHistory>::accessInstance(true);

    ASSERT_TRUE(HeadlessBrowser::dumpDom(front.at("/"), dom));
    facts = pageFacts(dom);
    std::vector<std::string> links;
    for (const Json::Value& link : facts["links"]) links.push_back(link.asString());
    EXPECT_EQ(links, (std::vector<std::string>{"/get_text?_show_form", "/ping?_show_form",
                                               "/set_level?_show_form", "/status.json?_show_form"}))
        << dom;

    const size_t before = device.requests().size();
    ASSERT_TRUE(HeadlessBrowser::dumpDom(front.at("/get_text"), dom));
    EXPECT_EQ(device.requests().size(), before + 1);
    EXPECT_NE(dom.find("<title>get_text</title>"), std::string::npos) << dom;
    // The reply shows as text: the only script is the test's own, and no image was made.
    EXPECT_EQ(pageFacts(dom)["scripts"].asInt(), 1) << dom;
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  });
}

}  // namespace
}  // namespace trelk::test
