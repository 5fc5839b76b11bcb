// Covers app/client/impl/magic/commands/info_commands.cpp (the pages without the NAT analysis;
// "/probe" and "/prompt_submit_report" are in info_commands_network_test.cpp) and their pages of
// the default skin.
#include <gtest/gtest.h>

#include <set>

#include "app/client/impl/magic/commands/info_commands.h"
#include "app/client/impl/magic/commands/page_test_support.h"
#include "support/capture_log.h"
#include "util/http_utils.h"

namespace trelk {
namespace test {
namespace {

class InfoCommandsTest : public ::testing::Test {
 protected:
  InfoCommandsTest() { rig.provideSkinBundle(); }
  std::string logs(const std::string& name) const { return inDir(rig.data, "logs/" + name); }
  void makeLogs() const { boost::filesystem::create_directories(rig.data / "logs"); }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(InfoCommandsTest, AboutShowsTheLoginsEmailOnlyWhileLoggedIn) {
  const auto email = [&] { return rig.request("trelk://self/about").body; };
  EXPECT_NE(email().find("<span id=\"email\">(not logged in)</span>"), std::string::npos) << email();
  int event = 0;
  ASSERT_TRUE(rig.session->login("me@example.net", "pw", event, false, nullptr, 0));
  EXPECT_NE(email().find("<span id=\"email\">me@example.net</span>"), std::string::npos) << email();
  EXPECT_NE(email().find("<span id=\"domain\">example.net</span>"), std::string::npos);
  (void)rig.session->logout();
  EXPECT_NE(email().find("<span id=\"email\">(not logged in)</span>"), std::string::npos);
}

TEST_F(InfoCommandsTest, HelpListsExactlyTheCommandsNotHiddenByPath) {
  // Each listed command as path=description, in the order the page gets them.
  writeSkinTemplate(rig, "params", "help.tpt",
                    "@keys(paths, ${commands})@foreach p (${paths}) {${p}=${commands.${p}};}|${magic}");
  const auto answer = rig.request("params://self/help");
  ASSERT_EQ(answer.result, MagicHandler::kAnswered);
  std::vector<MagicCommand*> all;
  MagicCommandRegistry::instance()->getCommands(all);
  std::string expected;
  for (const MagicCommand* c : all) {
    if (!c->hideInHelp()) expected += c->path() + "=" + c->description() + ";";
  }
  EXPECT_EQ(answer.body, expected + "|params://self");
  for (const std::string shown : {"/about=Show version info and more;", "/discover=Discover available local devices;",
                                  "/help=Show help;", "/logs=Show log files;", "/probe=Probe network configuration;",
                                  "/prompt_submit_report=Submit an error report and log files;",
                                  "/show_image=Show image with specified name;"}) {
    EXPECT_NE(answer.body.find(shown), std::string::npos) << shown;
  }
  for (const std::string hidden : {"/show_log", "/log_jsonp", "/discover_acl", "/history_add", "/show_error",
                                   "/feature_enabled", "/show_template", "/history_read_jsonp"}) {
    EXPECT_EQ(answer.body.find(hidden + "="), std::string::npos) << hidden;
  }
  // The default skin's page links each command under the request's prefix.
  const std::string page = rig.request("trelk://self/help").body;
  EXPECT_NE(page.find("<li><a href=\"trelk://self/about\">/about</a> Show version info and more</li>"),
            std::string::npos)
      << page;
}

TEST_F(InfoCommandsTest, LogsListsOnlyTheTextFiles) {
  writeSkinTemplate(rig, "params", "logs.tpt", "@foreach f (${logfiles}) {${f},}|${title}|${magic}");
  EXPECT_EQ(rig.request("params://self/logs").result, MagicHandler::kFailed);
  makeLogs();
  // The page's own address, under the request's prefix.
  EXPECT_EQ(rig.request("params://self/logs").body, "|Show log files|params://self/logs");
  for (const std::string name : {"b.txt", "a.txt", "c.log", "txt", "d.txt.gz"}) writeFile(logs(name), "x");
  boost::filesystem::create_directories(rig.data / "logs/dir.txt");
  EXPECT_EQ(rig.request("params://self/logs").body, "a.txt,b.txt,|Show log files|params://self/logs");
}

TEST_F(InfoCommandsTest, ShowLogShowsOneFileOfTheLogFolderWithItsBracketsAsText) {
  ScopedCaptureLog log;
  makeLogs();
  writeFile(logs("a.txt"), "line <b>&amp; x</b>\n");
  writeFile(inDir(rig.data, "secret.txt"), "outside");
  writeSkinTemplate(rig, "params", "show_log.tpt", "${file}|${content}");
  EXPECT_EQ(rig.request("params://self/show_log?file=a.txt").body, "a.txt|line &lt;b&gt;&amp; x&lt;/b&gt;\n");
  struct Case {
    std::string file;
    std::string logged;
  } refused[] = {
      {"../secret.txt", "Invalid filename: ../secret.txt"},
      {"/etc/passwd", "Invalid filename: /etc/passwd"},
      {"x/../../secret.txt", "Invalid filename: x/../../secret.txt"},
      {"missing.txt", "No such log file: " + logs("missing.txt")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    const auto answer = rig.request("params://self/show_log?file=" + HttpUtils::urlencode(c.file));
    EXPECT_EQ(answer.result, MagicHandler::kFailed);
    EXPECT_EQ(answer.body.find("outside"), std::string::npos);
    EXPECT_TRUE(log->waitFor(c.logged));
  }
  // Without a file: the page of the missing parameter, and the request fails.
  EXPECT_EQ(rig.request("trelk://self/show_log").result, MagicHandler::kFailed);
  // The default skin's page.
  const std::string page = rig.request("trelk://self/show_log?file=a.txt").body;
  EXPECT_NE(page.find("<pre id=\"content\">line &lt;b&gt;&amp; x&lt;/b&gt;\n</pre>"), std::string::npos) << page;
  setKey(configkey::enablePrivateMode, "1");
  EXPECT_EQ(rig.request("params://self/show_log?file=a.txt").result, MagicHandler::kFailed);
}

TEST_F(InfoCommandsTest, LogJsonpWritesOneLineAtTheNamedLevel) {
  ScopedCaptureLog log;
  Log::enableString("browser.all", __FILE__, __LINE__);
  struct Case {
    std::string level;
    LogMask::log_t mask;
  } levels[] = {
      {"trace", LogMask::TRACE}, {"debug", LogMask::DBG}, {"info", LogMask::INFO},
      {"warn", LogMask::WARN},   {"error", LogMask::ERR},
  };
  for (const auto& c : levels) {
    SCOPED_TRACE(c.level);
    log->clear();
    const auto answer = rig.request("trelk://self/log_jsonp?callback=cb&level=" + c.level + "&string=hello%20" + c.level);
    EXPECT_EQ(answer.body, "cb({})");
    EXPECT_EQ(answer.mimeType, "application/javascript");
    ASSERT_TRUE(log->waitFor("SELF_LOG: hello " + c.level));
    for (const auto& line : log->lines()) {
      if (line.text.find("SELF_LOG: ") != std::string::npos) {
        EXPECT_EQ(line.level, c.mask);
      }
    }
  }
  // Unknown levels log nothing but answer all the same; a decoded line end stays in its line.
  log->clear();
  EXPECT_EQ(rig.request("trelk://self/log_jsonp?level=fatal&string=not%20logged").body, "({})");
  EXPECT_EQ(rig.request("trelk://self/log_jsonp?level=error&string=one%0A2026 forged%0D%0A").body, "({})");
  ASSERT_TRUE(log->waitFor("SELF_LOG: one\\n2026 forged\\r\\n"));
  ASSERT_TRUE(log->flush());
  EXPECT_TRUE(log->absent("not logged"));
  EXPECT_EQ(log->count("SELF_LOG"), 1u);
  for (const auto& line : log->lines()) EXPECT_EQ(line.text.find("\n2026 forged"), std::string::npos) << line.text;
  // A missing parameter: the page of MISSING_PARAMETERS, no line.
  const auto missing = rig.request("trelk://self/log_jsonp?level=error");
  EXPECT_EQ(missing.result, MagicHandler::kAnswered);
  EXPECT_EQ(missing.body.find("({})"), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace trelk
