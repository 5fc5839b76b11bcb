// Covers the web UI over HTTP (app/client/impl/magic/, tpt/, http_post/): form posts from curl
// and pages in headless Chromium, through the loopback front.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include <boost/filesystem/fstream.hpp>

#include "app/client/impl/magic/magic_parameters.h"
#include "support/headless_browser.h"
#include "support/run_program.h"
#include "support/webui_front.h"
#include "support/webui_rig.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

using namespace std::string_literals;

// Markup that runs script when a page lets it through as markup.
const std::string kPayload = "<img src=x onerror=document.title=4242>";

class WebUiFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.add("/echo", [this](MagicContext& ctx) {
      std::lock_guard<std::mutex> lock(mutex);
      fields = ctx.params().getSimpleParameters();
      return ctx.writeDocument("ok", "text/plain");
    });
    rig.add("/show", [](MagicContext& ctx) {
      const std::string name = ctx.params().get("name");
      if (!MagicContext::isValidUserPath(name)) return false;
      ctx.renderPluginTemplate(name);
      return true;
    });
    rig.add("/err", [](MagicContext& ctx) {
      ctx.handleError(Event::MISSING_PARAMETERS, ctx.params().get("d"), "", ctx.params().get("p"));
      return true;
    });
    rig.add("/data.json", [](MagicContext& ctx) {
      ctx.handleError(Event::MISSING_PARAMETERS, ctx.params().get("d"), "", "");
      return true;
    });
    rig.add("/go", [](MagicContext& ctx) {
      ctx.redirect(ctx.params().get("to"));
      return true;
    });
    front = std::make_unique<WebUiFront>(rig.session, std::vector<std::string>{"/echo", "/show", "/err", "/data.json", "/go"});
    ASSERT_TRUE(front->running());
  }
  std::map<std::string, std::string> posted() {
    std::lock_guard<std::mutex> lock(mutex);
    return fields;
  }
  std::string encoded(const std::string& text) { return HttpUtils::urlencode(text); }
  // The DOM of a hosted page, skipping when the browser is not installed.
  std::string dom(const std::string& pathAndQuery) {
    std::string text;
    EXPECT_TRUE(browser ? browser->dumpDom(front->url(pathAndQuery), text)
                        : HeadlessBrowser::dumpDom(front->url(pathAndQuery), text))
        << pathAndQuery;
    return text;
  }

  WebUiRig rig;
  std::mutex mutex;
  std::map<std::string, std::string> fields;
  // Last: its workers, which write the fields, stop before the fields go.
  std::unique_ptr<WebUiFront> front;
  // Set by a case of several pages: one browser loads them all in turn.
  std::unique_ptr<HeadlessBrowser::Session> browser;
};

TEST_F(WebUiFrontTest, MultipartPostsFromCurlArriveByteForByte) {
  const std::string content = "a\0b\r\nc\xff\r\n\r\nd"s;
  boost::filesystem::ofstream(rig.data / "upload.bin", std::ios::binary) << content;
  const std::string out = (rig.data / "answer.txt").string();
  ASSERT_EQ(runProgram({"curl", "-s", "-o", out, "-F", "file=@" + (rig.data / "upload.bin").string(), "-F",
                        "plain=x y&z", front->url("/echo?q=1")}),
            0);
  const auto got = posted();
  ASSERT_EQ(got.count("file"), 1u);
  EXPECT_EQ(got.at("file"), content);
  EXPECT_EQ(got.at("plain"), "x y&z");
  EXPECT_EQ(got.at("q"), "1");
  EXPECT_EQ(got.at("_hosted_plugin"), "1");
}

TEST_F(WebUiFrontTest, UrlEncodedPostsFromCurlArriveDecoded) {
  const std::string out = (rig.data / "answer.txt").string();
  ASSERT_EQ(runProgram({"curl", "-s", "-o", out, "--data-urlencode", "a=1 + 2 & <3>", "--data-urlencode",
                        "b=\xc3\xbc%41", front->url("/echo?a=query")}),
            0);
  const auto got = posted();
  EXPECT_EQ(got.at("a"), "1 + 2 & <3>");
  EXPECT_EQ(got.at("b"), "\xc3\xbc%41");
}

TEST_F(WebUiFrontTest, JsonErrorsParseInPython) {
  const std::string out = (rig.data / "error.json").string();
  const std::string headers = (rig.data / "headers.txt").string();
  ASSERT_EQ(runProgram({"curl", "-s", "-D", headers, "-o", out, front->url("/data.json?d=" + encoded("<b>&"))}), 0);
  EXPECT_EQ(runProgram({"python3", "-c",
                        "import json, sys\n"
                        "e = json.load(open(sys.argv[1]))['error']\n"
                        "sys.exit(0 if e['event'] == 2000002 and e['detail'] == '<b>&' else 1)",
                        out}),
            0);
  std::ifstream in(headers);
  const std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos) << head;
}

// Each page is checked as a browser shows it: the markup in the request arrives as text, no script
// of it runs (the title stays), and the page is not blank.
TEST_F(WebUiFrontTest, HostileValuesShowAsTextInTheBrowser) {
  if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  struct Case {
    std::string pathAndQuery;
    std::string title;  // empty: the page has none
    std::string shownText;
  } cases[] = {
      {"/show?name=" + encoded(kPayload), "", "Could not find template: "},
      {"/err?d=" + encoded(kPayload) + "&p=" + encoded("\"><script>document.title=4242</script>" + kPayload),
       "Error page", "document.title=4242"},
      {"/data.json?d=" + encoded(kPayload + "</script>"), "", "\\u003cimg src=x"},
      {"/go?to=" + encoded(front->url("/err?d=" + encoded(kPayload) + "&p=" + encoded("\"" + kPayload))), "Error page",
       "onerror=document.title=4242"},
  };
  browser = std::make_unique<HeadlessBrowser::Session>();
  ASSERT_TRUE(browser->started());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathAndQuery);
    const std::string page = dom(c.pathAndQuery);
    EXPECT_EQ(page.find("<img"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(page.find("4242</title>"), std::string::npos) << page;
    if (!c.title.empty()) {
      EXPECT_NE(page.find("<title>" + c.title + "</title>"), std::string::npos) << page;
    }
    EXPECT_NE(page.find(c.shownText), std::string::npos) << page;
  }
  const std::string png = (rig.data / "error.png").string();
  (void)dom("/err?d=" + encoded(kPayload));
  ASSERT_TRUE(browser->screenshot(png));
  EXPECT_TRUE(HeadlessBrowser::pngHasContent(png));
}

// A page whose name a DNS answer re-pointed to the loopback address gets nothing: the front answers
// its own host names only, and never lets a browser guess a script out of an answer.
TEST_F(WebUiFrontTest, OnlyTheFrontsOwnHostNamesAreAnsweredAndNothingIsSniffed) {
  const std::string port = std::to_string(front->port());
  const struct {
    std::vector<std::string> host;  // curl's header options
    std::string status;
  } cases[] = {
      {{}, "200"},
      {{"-H", "Host: localhost:" + port}, "200"},
      {{"-H", "Host: LOCALHOST:" + port}, "200"},
      {{"-H", "Host: evil.example"}, "421"},
      {{"-H", "Host: evil.example:" + port}, "421"},
      {{"-H", "Host: 127.0.0.1:1"}, "421"},
      {{"-H", "Host: 127.0.0.1"}, "421"},
      {{"-H", "Host:"}, "400"},
  };
  const std::string headers = (rig.data / "headers.txt").string();
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-D", headers};
    argv.insert(argv.end(), c.host.begin(), c.host.end());
    argv.push_back(front->url("/echo?q=1"));
    ASSERT_EQ(runProgram(argv), 0);
    std::ifstream in(headers);
    const std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string line = "HTTP/1.1 " + c.status + " ";
    EXPECT_EQ(head.compare(0, line.size(), line), 0) << head;
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk
