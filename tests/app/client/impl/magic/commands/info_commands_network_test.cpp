// Covers the pages of app/client/impl/magic/commands/info_commands.cpp that run the NAT analysis
// ("/probe", "/prompt_submit_report"), each in a network namespace of its own with both STUN
// server keys on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/client/impl/magic/commands/info_commands.h"
#include "app/client/impl/magic/commands/page_test_support.h"
#include "support/capture_log.h"
#include "support/clocked_call.h"
#include "support/network_namespace.h"
#include "util/http_utils.h"
#include "util/stun/analyze_stun.h"
#include "util/stun/nat_test_support.h"
#include "util/trelk_events.h"
#include "util/version.h"

namespace trelk {
namespace test {
namespace {

// A request whose analysis ends at its limit on the session's manual clock, once its first
// request went to the server (which the result then lists).
WebUiRig::Answer requestAtTheAnalysisLimit(WebUiRig& rig, ManualClock& clock, CaptureLog& log,
                                           const std::string& url) {
  log.clear();
  return runToItsLimit(
      clock, stun::AnalyzeSTUN::kLimit, [&rig, url] { return rig.request(url); },
      [&log] { return log.waitFor("Sending stun packet to 127.0.0.1:3478"); });
}

TEST(InfoPagesWithAnalysis, ProbeListsTheInterfacesThenWaitsOutASilentServer) {
  runInNetworkNamespace(stun::test::isolatedOptions(), [] {
    WebUiRig rig(WebUiRig::Skins::kNone);
    rig.provideSkinBundle();
    const auto clock = std::make_shared<ManualClock>();
    rig.session->setClock(clock);
    ScopedCaptureLog log;
    Log::enableString("default.trace", __FILE__, __LINE__);
    // Nothing listens on 127.0.0.1:3478: the analysis ends at its limit.
    stun::test::AnalysisScope stunScope("127.0.0.1");
    writeSkinTemplate(rig, "params", "probe.tpt",
                      "${results}|${results_encoded}|${probe_support_url}|${probe_support_event_code}");
    const auto answer = requestAtTheAnalysisLimit(rig, *clock, *log, "params://self/probe");
    ASSERT_EQ(answer.result, MagicHandler::kAnswered);
    const std::string prefix = "Active interfaces:\n127.0.0.1\n198.18.0.2\n\n";
    ASSERT_EQ(answer.body.compare(0, prefix.size(), prefix), 0) << answer.body;
    const std::string results = answer.body.substr(0, answer.body.find('|'));
    EXPECT_NE(results.find("STUN client was examined with success but is not P2P enabled"), std::string::npos);
    EXPECT_NE(results.find(" - 127.0.0.1:3478\n"), std::string::npos);
    EXPECT_EQ(answer.body, results + "|" + HttpUtils::urlencode(results) + "|" +
                               Configuration::instance->urlSupport(false) + "/submit|2000011");
    // The default skin's page shows the report as text.
    const std::string page =
        requestAtTheAnalysisLimit(rig, *clock, *log, "trelk://self/probe").body;
    EXPECT_NE(page.find("<pre id=\"results\">" + prefix), std::string::npos) << page;
  });
}

TEST(InfoPagesWithAnalysis, ReportFormCarriesTheEndOfTheCurrentLog) {
  if (!LoopbackStund::available()) GTEST_SKIP() << "stund missing: install stun-server (scripts/install-deps.sh)";
  runInNetworkNamespace(stun::test::isolatedOptions(), [] {
    WebUiRig rig(WebUiRig::Skins::kNone);
    rig.provideSkinBundle();
    stun::test::AnalysisScope stunScope("127.0.0.1");
    LoopbackStund stund;
    ASSERT_TRUE(stund.ready());
    ScopedCaptureLog log;
    writeSkinTemplate(rig, "lenskin", "prompt_submit_report.tpt",
                      "@length(${log})|@substr(${log}, 0, 1)|${logfilename}|${email}|${plugin_version}|"
                      "${browser_info}|${support_url}|${operating_system}|${stun_results}");
    const std::string url = "lenskin://self/prompt_submit_report";

    // No output names a file yet.
    EXPECT_EQ(rig.request(url).result, MagicHandler::kFailed);
    EXPECT_TRUE(log->waitFor("No such log file: "));
    const std::string path = inDir(rig.data, "current-log.txt");
    ASSERT_TRUE(LogHandle::install(new NamedLogOutput(path), true, __FILE__, __LINE__));
    EXPECT_EQ(PromptSubmitReportCommand::currentLogFile(), path);
    EXPECT_EQ(rig.request(url).result, MagicHandler::kFailed);
    EXPECT_TRUE(log->waitFor("No such log file: " + path));

    writeFile(path, std::string(500000, 'a') + std::string(1000000, 'b'));
    int event = 0;
    ASSERT_TRUE(rig.session->login("me@example.net", "pw", event, false, nullptr, 0));
    (void)rig.session->logout();
    const auto start = std::chrono::steady_clock::now();
    auto answer = rig.request(url);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a live server answers at once";
    ASSERT_EQ(answer.result, MagicHandler::kAnswered);
    const std::string fixed = "|me@example.net|" + Version().versionString() + "||" +
                              Configuration::instance->urlSupport(false) + "|" +
                              Environment::accessInstance(false)->getPlatformDisplayName() + "|";
    EXPECT_EQ(answer.body.find("1000000|b|" + path + fixed), 0u) << answer.body.substr(0, 300);
    EXPECT_NE(answer.body.find("Known STUN servers: \n - 127.0.0.1:3478"), std::string::npos) << answer.body;

    setKey(configkey::enablePrivateMode, "1");
    answer = rig.request(url);
    EXPECT_EQ(answer.body.find("0||" + path + fixed), 0u) << answer.body.substr(0, 300);

    // The last output that names a file wins; one that cannot be read fails the form.
    setKey(configkey::enablePrivateMode, "0");
    const std::string folder = inDir(rig.data, "folder-log.txt");
    boost::filesystem::create_directories(folder);
    ASSERT_TRUE(LogHandle::install(new NamedLogOutput(folder), true, __FILE__, __LINE__));
    EXPECT_EQ(rig.request(url).result, MagicHandler::kFailed);
    EXPECT_TRUE(log->waitFor("Error reading log file " + folder));
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk
