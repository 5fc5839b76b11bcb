// Covers the default skin's pages of the information, history and discovery commands
// (resources/skins/trelk/templates: about, help, probe, logs, show_log, prompt_submit_report,
// discover and the error page of "/show_error") in headless Chromium through the loopback front,
// inside a network namespace with a STUN server on loopback: markup from logs, the history and
// the address shows as text and runs nothing, and every page draws something.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/client/impl/magic/commands/page_test_support.h"
#include "app/client/impl/magic/magic_history.h"
#include "support/capture_log.h"
#include "support/headless_browser.h"
#include "support/network_namespace.h"
#include "support/webui_front.h"
#include "util/http_utils.h"
#include "util/stun/nat_test_support.h"
#include "util/string_utils.h"

namespace trelk {
namespace test {
namespace {

// Markup that runs script when a page lets it through as markup.
const std::string kPayload = "<img src=x onerror=document.title=4242>";
const std::string kTextareaBreak = "</textarea><script>document.title=4343</script>";

TEST(InfoPagesInTheBrowser, OutsideTextShowsAsTextAndNothingRuns) {
  if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  runInNetworkNamespace(stun::test::isolatedOptions(), [] {
    WebUiRig rig(WebUiRig::Skins::kNone);
    rig.provideSkinBundle();
    stun::test::AnalysisScope stunScope("127.0.0.1");
    std::unique_ptr<LoopbackStund> stund;
    if (LoopbackStund::available()) stund = std::make_unique<LoopbackStund>();
    setKey(configkey::uDevicePort, std::to_string(stun::test::freePorts().first));
    setKey(configkey::localDiscoveryTimeout, "300");
    (void)Singleton<MagicHistory>::accessInstance(true);
    Singleton<MagicHistory>::accessInstance(false)->visitHost(kPayload);
    // Made before the front, so gone after it: the history is reset once nothing serves from it,
    // also when an assertion ends the test early.
    struct HistoryReset {
      ~HistoryReset() { (void)Singleton<MagicHistory>::accessInstance(true); }
    } historyReset;

    ScopedCaptureLog capture;
    boost::filesystem::create_directories(rig.data / "logs");
    const std::string logFile = writeFile(inDir(rig.data, "logs/current.txt"),
                                          "line one\n" + kPayload + "\n" + kTextareaBreak + "\nend & done\n");
    ASSERT_TRUE(LogHandle::install(new NamedLogOutput(logFile), true, __FILE__, __LINE__));

    WebUiFront front(rig.session, {"/about", "/help", "/probe", "/logs", "/show_log", "/prompt_submit_report",
                                   "/discover", "/show_error"});
    ASSERT_TRUE(front.running());
    const std::string markup = HttpUtils::urlencode(kPayload);
    struct Page {
      std::string pathAndQuery;
      std::string shownText;  // as the DOM holds it
    } pages[] = {
        {"/about", "(not logged in)"},
        {"/help", "/prompt_submit_report"},
        {"/probe", "Active interfaces:\n127.0.0.1\n198.18.0.2\n"},
        {"/logs", ">current.txt</a>"},
        {"/show_log?file=current.txt", htmlEscape(kPayload)},
        {"/prompt_submit_report", htmlEscape(kTextareaBreak)},
        {"/discover", ">" + htmlEscape(kPayload) + "</a>"},
        {"/show_error?event=2000001&details=" + markup + "&retryUrl=" + markup, htmlEscape(kPayload)},
    };
    TempDir shots;
    HeadlessBrowser::Session browser;
    ASSERT_TRUE(browser.started());
    std::vector<std::string> pngs;
    for (const auto& page : pages) {
      SCOPED_TRACE(page.pathAndQuery);
      std::string dom;
      ASSERT_TRUE(browser.dumpDom(front.url(page.pathAndQuery), dom));
      EXPECT_NE(dom.find("</html>"), std::string::npos) << dom;
      EXPECT_EQ(dom.find("<title>4242</title>"), std::string::npos) << dom;
      EXPECT_EQ(dom.find("<title>4343</title>"), std::string::npos) << dom;
      EXPECT_EQ(dom.find("<img src=\"x\""), std::string::npos) << dom;
      EXPECT_EQ(dom.find("<script>document.title"), std::string::npos) << dom;
      EXPECT_NE(dom.find(page.shownText), std::string::npos) << dom;
      pngs.push_back(inDir(shots, "page" + std::to_string(pngs.size()) + ".png"));
      ASSERT_TRUE(browser.screenshot(pngs.back()));
    }
    EXPECT_TRUE(HeadlessBrowser::pngsHaveContent(pngs)) << "one of the pages shows nothing";
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk
