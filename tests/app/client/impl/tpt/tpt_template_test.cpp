// Covers app/client/impl/tpt/tpt_template.cpp.
#include <gtest/gtest.h>

#include <cstring>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include "app/client/impl/tpt/tpt_template.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/temp_dir.h"
#include "template_engine/symbols.h"

namespace trelk {
namespace test {
namespace {

class TptTemplateTest : public ::testing::Test {
 protected:
  std::string write(const std::string& relative, const std::string& text) {
    const boost::filesystem::path path = dir / relative;
    boost::filesystem::create_directories(path.parent_path());
    boost::filesystem::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string render(const std::string& path, const std::string& includeDir = "") {
    TPT::Symbols symbols(true);
    (void)symbols.set("x", "<b>\"a&b\"</b> ü");
    std::string out = "old";
    TptTemplate(path).render(symbols, out, includeDir);
    return out;
  }
  ScopedConfigurationLocated located;
  TempDir dir;
};

TEST_F(TptTemplateTest, RendersWithTheHostFunctions) {
  const std::string path =
      write("skin/templates/p.tpt", "@trelk_html(${x})|@trelk_url(${x})|@trelk_json(${x})|${x}");
  EXPECT_EQ(render(path),
            "&lt;b&gt;&quot;a&amp;b&quot;&lt;/b&gt; ü|%3Cb%3E%22a%26b%22%3C%2Fb%3E%20%C3%BC|"
            "\"\\u003cb\\u003e\\\"a\\u0026b\\\"\\u003c/b\\u003e \\u00fc\"|<b>\"a&b\"</b> ü");
}

TEST_F(TptTemplateTest, MissingTemplatesGiveTheEscapedPath) {
  ScopedCaptureLog log;
  const std::string path = (dir / "<img src=x onerror=alert(1)>.tpt").string();
  const std::string out = render(path);
  EXPECT_EQ(out.rfind("<html><body><h1>An error occurred</h1><p>Could not find template: ", 0), 0u) << out;
  EXPECT_NE(out.find("&lt;img src=x onerror=alert(1)&gt;.tpt</p>"), std::string::npos);
  EXPECT_EQ(out.find("<img"), std::string::npos);
  EXPECT_NE(out.find("<a href=\"javascript:history.back()\">Go back</a> or "
                     "<a href=\"trelk://self/discover\">check for local devices</a>."),
            std::string::npos);
  EXPECT_TRUE(log->waitFor("Template error: Could not find template: "));
  EXPECT_NE(render("").find("Could not find template: </p>"), std::string::npos);
}

TEST_F(TptTemplateTest, TwoErrorsGiveTwoEscapedItems) {
  ScopedCaptureLog log;
  const std::string path = write("t/two.tpt", "shown? @uc() and @set(<x>)");
  const std::string out = render(path);
  EXPECT_EQ(out.find("shown?"), std::string::npos) << out;
  const size_t list = out.find(": <p><ul><li>");
  ASSERT_NE(list, std::string::npos) << out;
  size_t items = 0;
  for (size_t at = out.find("<li>"); at != std::string::npos; at = out.find("<li>", at + 1)) ++items;
  EXPECT_EQ(items, 2u) << out;
  EXPECT_NE(out.find("</li></ul></p>"), std::string::npos);
  // Every '<' between the items is an escaped one.
  const std::string inner = out.substr(list, out.find("</ul>") - list);
  std::string stripped = inner;
  for (const char* tag : {"<p>", "<ul>", "<li>", "</li>"}) {
    for (size_t at = stripped.find(tag); at != std::string::npos; at = stripped.find(tag)) stripped.erase(at, std::strlen(tag));
  }
  EXPECT_EQ(stripped.find('<'), std::string::npos) << inner;
  EXPECT_TRUE(log->waitFor("Error when patching TPT template: "));
}

TEST_F(TptTemplateTest, IncludeFolders) {
  write("skin/static/s.inc", "static");
  write("skin/templates/t.inc", "own");
  write("extra/e.inc", "extra");
  write("extra/t.inc", "extra first");
  const std::string path = write("skin/templates/p.tpt", "@include(\"s.inc\")|@include(\"t.inc\")|@include(\"e.inc\")");
  EXPECT_EQ(render(path, (dir / "extra").string()), "static|extra first|extra");
  const std::string two = write("skin/templates/two.tpt", "@include(\"s.inc\")|@include(\"t.inc\")");
  EXPECT_EQ(render(two), "static|own");
  boost::filesystem::remove_all(dir / "skin/static");
  // Without "static" beside the folder only two include folders: the include fails.
  EXPECT_NE(render(two).find("Could not read s.inc"), std::string::npos);
}

TEST_F(TptTemplateTest, SupportLink) {
  EXPECT_EQ(TptTemplate::supportLink(2000002, "a b&c"),
            "<a href=\"trelk://self/prompt_submit_report?error_code=2000002&amp;details=a%20b%26c\">Support</a>");
}

TEST_F(TptTemplateTest, DebugDump) {
  ScopedCaptureLog log;
  Log::enableString("browser.debug", __FILE__, __LINE__);
  const std::string path = write("d.tpt", "line one\nline two\n");
  TptTemplate::debugDumpTemplate(path);
  TptTemplate::debugDumpTemplate((dir / "missing.tpt").string());
  EXPECT_TRUE(log->waitFor("===== Dumping template " + path));
  EXPECT_TRUE(log->waitFor("line two"));
  EXPECT_TRUE(log->waitFor("===== (end of template dump)"));
  EXPECT_TRUE(log->waitFor("Could not open template "));
}

}  // namespace
}  // namespace test
}  // namespace trelk
