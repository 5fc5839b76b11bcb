// Covers app/client/impl/magic/magic_handler.cpp, magic_command.cpp and magic_command_registry.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/client/impl/magic/magic_parameters.h"
#include "support/capture_log.h"
#include "support/webui_rig.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

// Each test registers small commands under a path, sends a URL through the rig and checks the
// result code, body, MIME type and sometimes the log. A command's return value and the MIME type
// left on the response together decide between kAnswered and kFailed, while kNoCommand is what
// remains when neither the path nor /discover has a command. URLs whose host is not the web UI's
// bypass the path lookup and go to a controller. Commands have to be added before the request that
// should reach them.
const std::string kHosted = "http://127.0.0.1:8080/trelk/hosted_plugin";

// Passes on the result of writeDocument, so a lambda that returns this call reports success only
// if the write worked. The text/plain type also tells these answers from the error page, which is
// text/html.
bool answerText(MagicContext& ctx, const std::string& text) { return ctx.writeDocument(text, "text/plain"); }

class MagicHandlerTest : public ::testing::Test {
 protected:
  WebUiRig rig;
};

TEST_F(MagicHandlerTest, UrlsReachTheirCommandsOrTheDiscoverPage) {
  rig.add("/about", [](MagicContext& ctx) { return answerText(ctx, "about"); });
  // Echoes two parameters as the command sees them. For ?_hosted_plugin=0 the expected text is
  // still hosted=1, so the handler's own value wins over one given in the URL.
  rig.add("/help", [](MagicContext& ctx) {
    return answerText(ctx, "help hosted=" + ctx.params().get("_hosted_plugin") + " x=" + ctx.params().get("x"));
  });
  rig.add("/discover", [](MagicContext& ctx) { return answerText(ctx, "discover"); });
  struct Case {
    std::string url;
    // Empty stands for the error page; otherwise this is the exact body expected.
    std::string body;
  } cases[] = {
      {"trelk://self/about", "about"},
      {"trelk://self/about/", "about"},
      {"other://self/about?x=1#f", "about"},
      {kHosted + "/help?x=1", "help hosted=1 x=1"},
      {kHosted + "/help?_hosted_plugin=0", "help hosted=1 x="},
      {"trelk://self/unknown", "discover"},
      {"trelk://self", "discover"},
      // Not hosted without the last '/': the host is no web UI host either, so a device URL,
      // which the device-request controller answers (this session has no driver manager).
      {"http://127.0.0.1:8080/trelk/hosted_plugin", ""},
      {"trelk://SELF/about", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto answer = rig.request(c.url);
    // The device path also ends in kAnswered, because an error page counts as an answer. Only the
    // page's text shows that the request failed. SELF lands here since the host is compared with
    // its case.
    if (c.body.empty()) {
      EXPECT_EQ(answer.result, MagicHandler::kAnswered);
      EXPECT_NE(answer.body.find("Error page"), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("Internal Error"), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.result, MagicHandler::kAnswered);
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.mimeType, "text/plain");
    }
  }
}

TEST_F(MagicHandlerTest, WithoutDiscoverAnUnknownPathGivesTwo) {
  // The registry holds the real start page: without it the fallback is gone too.
  EXPECT_NE(MagicCommandRegistry::instance()->remove("/discover"), nullptr);
  // The null on a second removal proves that the first one took the entry out, so the request
  // below has no page to fall back on.
  EXPECT_EQ(MagicCommandRegistry::instance()->remove("/discover"), nullptr);
  ScopedCaptureLog log;
  rig.add("/about", [](MagicContext& ctx) { return answerText(ctx, "about"); });
  // The password is in the URL to check the log line, which must carry the URL with the value
  // masked.
  EXPECT_EQ(rig.request("trelk://self/nothing?password=hunter22").result, MagicHandler::kNoCommand);
  EXPECT_TRUE(log->waitFor("No command associated with magic URL trelk://self/nothing?password=**** and we could "
                            "not show default page"));
  EXPECT_TRUE(log->absent("hunter22"));
}

TEST_F(MagicHandlerTest, FailedCommandsAndMissingMimeTypesGiveThree) {
  ScopedCaptureLog log;
  Log::enableString("browser.trace", __FILE__, __LINE__);
  // Writes a complete document and then returns false: the result must be kFailed even though a
  // body and a MIME type are there.
  rig.add("/fails", [](MagicContext& ctx) { return !answerText(ctx, "partial"); });
  // The reverse case: success is reported but nothing was written, so no MIME type is set and the
  // request still fails.
  rig.add("/nomime", [](MagicContext&) { return true; });
  EXPECT_EQ(rig.request("trelk://self/fails").result, MagicHandler::kFailed);
  EXPECT_TRUE(log->waitFor("Magic command associated with trelk://self/fails failed - all resources released"));
  EXPECT_EQ(rig.request("trelk://self/nomime").result, MagicHandler::kFailed);
  EXPECT_TRUE(log->waitFor("Mimetype not set on response - rendering failed"));
  EXPECT_TRUE(log->waitFor("MagicHandler dtor"));
}

TEST_F(MagicHandlerTest, DeviceUrlsGoToTheGivenControllerElseToADeviceRequestControllerOfTheirOwn) {
  // Handed to the request directly and not added to the registry, so its empty path plays no part
  // in the choice.
  RecordingCommand controller("", [](MagicContext& ctx) { return answerText(ctx, "device"); });
  ScopedCaptureLog log;
  Log::enableString("browser.trace", __FILE__, __LINE__);
  const auto own = rig.request("http://device.example.net/x");
  EXPECT_EQ(own.result, MagicHandler::kAnswered);
  EXPECT_NE(own.body.find("Error page"), std::string::npos);
  // The controller made for a request that was given none must be destroyed again; its
  // destructor's trace line is the evidence.
  EXPECT_TRUE(log->waitFor("UTrelkController dtor"));
  const auto answer = rig.request("http://device.example.net/x?a=1", nullptr, &controller);
  EXPECT_EQ(answer.result, MagicHandler::kAnswered);
  EXPECT_EQ(answer.body, "device");
  // One entry after two requests: the first, sent without this controller, did not reach it. The
  // URL arrives with its query string intact.
  ASSERT_EQ(controller.urls.size(), 1u);
  EXPECT_EQ(controller.urls[0], "http://device.example.net/x?a=1");
}

TEST_F(MagicHandlerTest, RegistryReplacesByPathAndListsSorted) {
  rig.add("/b", [](MagicContext& ctx) { return answerText(ctx, "b1"); });
  rig.add("/a", [](MagicContext& ctx) { return answerText(ctx, "a"); });
  // Same path as the first command, so this one takes its place: the request for /b below must
  // give b2, and /b must be listed once.
  rig.add("/b", [](MagicContext& ctx) { return answerText(ctx, "b2"); });
  std::vector<MagicCommand*> commands;
  MagicCommandRegistry::instance()->getCommands(commands);
  // Beside the web UI's own commands, each path once, in path order.
  std::vector<std::string> paths;
  for (const auto* command : commands) paths.push_back(command->path());
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/a"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/b"), 1);
  // In a sorted list equal paths stand side by side, so finding no equal neighbours proves that no
  // path at all is listed twice.
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
  EXPECT_EQ(rig.request("trelk://self/b").body, "b2");
  EXPECT_EQ(MagicCommandRegistry::instance()->getCommand("/c"), nullptr);
}

TEST_F(MagicHandlerTest, MandatoryParameters) {
  struct Seen {
    bool ok;
    int code;
    std::string name;
  };
  std::vector<Seen> seen;
  // Declared before the lambda, which captures it by reference. It is set by the time a request
  // runs the lambda, since rig.add has returned by then.
  RecordingCommand* command = nullptr;
  command = rig.add(
      "/need",
      [&](MagicContext& ctx) {
        Seen s{false, 0, ""};
        s.ok = command->validateMandatoryInputNoEmptyParams(ctx, s.code, s.name);
        seen.push_back(s);
        // Returning true without writing anything is right here: the failed validation has already
        // put an error page in the response, which is why the request below gives kAnswered.
        if (!command->validateMandatoryInput(ctx)) return true;
        return answerText(ctx, "ok");
      },
      "page.tpt", {"a", "b"});
  EXPECT_EQ(rig.request("trelk://self/need?a=1&b=2").body, "ok");
  // Here a is empty and b is absent. The expected report is MISSING_PARAMETERS for b, so an absent
  // parameter is reported ahead of an empty one, even one listed earlier.
  const auto missing = rig.request("trelk://self/need?a=&c=2");
  EXPECT_EQ(missing.result, MagicHandler::kAnswered);
  EXPECT_NE(missing.body.find("Error page"), std::string::npos);
  rig.request("trelk://self/need?a=&b=2");
  // One entry for each of the three requests, in order; the indexes below depend on it.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].ok);
  EXPECT_FALSE(seen[1].ok);
  EXPECT_EQ(seen[1].code, Event::MISSING_PARAMETERS);
  EXPECT_EQ(seen[1].name, "b");
  EXPECT_FALSE(seen[2].ok);
  EXPECT_EQ(seen[2].code, Event::EMPTY_PARAMETER);
  EXPECT_EQ(seen[2].name, "a");
}

TEST_F(MagicHandlerTest, ReadPortParameter) {
  // %2B is an escaped plus sign. A negative number wraps modulo 65536, so -1 gives 65536 - 1 =
  // 65535, but -65536 is refused. On failure the port must keep the 7 it had before the call.
  struct Case {
    std::string value;
    bool ok;
    uint16_t port;
  } cases[] = {{"80", true, 80},     {"%2B1", true, 1},     {"-1", true, 65535}, {"65535", true, 65535},
               {"-0", true, 0},      {"70000", false, 7}, {"x", false, 7},     {"", false, 7},
               {"%2B", false, 7},      {"1x", false, 7},    {"-65536", false, 7}};
  RecordingCommand* command = nullptr;
  uint16_t port = 7;
  bool ok = false;
  command = rig.add("/port", [&](MagicContext& ctx) {
    ok = command->readPortParameter(ctx, port, "port");
    // A refused port still returns true, because readPortParameter has then supplied the text/html
    // page checked below.
    return ok ? answerText(ctx, "ok") : true;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedCaptureLog log;
    // An accepted case overwrites this through the captured reference, so it is set back before
    // each request.
    port = 7;
    const auto answer = rig.request("trelk://self/port?port=" + c.value);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(port, c.port);
    if (!c.ok) {
      EXPECT_TRUE(log->waitFor("Bad port number input: "));
      EXPECT_TRUE(log->waitFor("INVALID_PORT_NUMBER"));
      EXPECT_EQ(answer.mimeType, "text/html");
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk
