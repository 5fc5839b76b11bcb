// Covers app/client/impl/magic/magic_document.cpp.
#include <gtest/gtest.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/make_shared.hpp>

#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "base/environment.h"
#include "support/webui_rig.h"
#include "template_engine/symbols.h"
#include "util/version.h"

namespace trelk {
namespace test {
namespace {

class MagicDocumentTest : public ::testing::Test {
 protected:
  // The text `templateName` of the test skin renders to for `url`, with `prepare` run first.
  std::string page(const std::string& url, const std::string& templateName,
                   const std::function<void(MagicContext&)>& prepare = nullptr) {
    boost::shared_ptr<DataChunk> chunk;
    MagicContext ctx(url, chunk, nullptr, rig.session, false);
    if (prepare) prepare(ctx);
    ctx.renderPluginTemplate(templateName);
    std::string mime;
    EXPECT_TRUE(ctx.getMimeType(mime));
    EXPECT_EQ(mime, "text/html");
    return chunk ? std::string(chunk->getBuffer(), chunk->getSize()) : std::string();
  }
  WebUiRig rig;
};

// Every web UI symbol for one URL, as the page shows them.
TEST_F(MagicDocumentTest, SymbolsOfAPage) {
  // The user's stored language choice.
  boost::filesystem::ofstream(rig.data / "language.txt") << "de\n";
  const std::string text = page("trelk://self/about?x=1", "symbols.tpt");
  EXPECT_EQ(text,
            "_self_noquery=trelk://self/about\n"
            "_host=self\n"
            "_email=\n"
            "_self=trelk://self/about?x=1\n"
            "_portal_url=" + Configuration::instance->urlWww(false) + "\n"
            "_version_major=4\n"
            "_version_minor=3\n"
            "_version_patch=0\n"
            "_version_prerelease=" + versionPrerelease() + "\n"
            "_version_build=" + versionBuild() + "\n"
            "_version_description=Trelk\n"
            "_scheme=trelk\n"
            "_user_lang=de\n"
            "_lang=en\n"
            "x=1\n");
}

TEST_F(MagicDocumentTest, SymbolEdgeCases) {
  // The configured scheme replaces a parameter of that name; a hash of that name replaces it.
  EXPECT_NE(page("trelk://self/about?_scheme=evil&lang=de", "symbols.tpt").find("_scheme=trelk\n_user_lang=en\n_lang=en"),
            std::string::npos);
  const std::string hashed = page("trelk://self/about", "symbols.tpt", [](MagicContext& ctx) {
    ctx.params().set("_scheme", std::map<std::string, std::string>{{"k", "v"}});
  });
  EXPECT_NE(hashed.find("_scheme=[HASH]"), std::string::npos);
  // A logged-in session shows its e-mail; a URL that does not split sets neither _self_noquery nor _host.
  int event = 0;
  ASSERT_TRUE(rig.session->login("me@example.net", "", event, false, nullptr, 0));
  EXPECT_NE(page("trelk://self/about", "symbols.tpt").find("_email=me@example.net\n"), std::string::npos);
  const std::string unsplit = page("trelk://self/about", "symbols.tpt", [](MagicContext& ctx) { ctx.setUrl("no url"); });
  EXPECT_NE(unsplit.find("_self_noquery=\n_host=\n"), std::string::npos) << unsplit;
}

TEST_F(MagicDocumentTest, ParameterNamesThatRunAsTemplatesOrGrowArraysAreLeftOut) {
  const std::string text = page("trelk://self/about?x${_lang}=1&x=2", "symbols.tpt");
  EXPECT_NE(text.find("x=2\n"), std::string::npos);
  TPT::Symbols symbols(true);
  boost::shared_ptr<DataChunk> chunk;
  std::string url = "trelk://self/about?@include(x)${y}=1&a.b=2&c[1]=3";
  // Each would grow an array of 65536 members inside another of as many.
  for (int i = 0; i < 2000; ++i) url += "&n" + std::to_string(i) + "[65535][65535]=1";
  MagicContext ctx(url, chunk, nullptr, rig.session, false);
  MagicDocument(ctx, "", "").populateTemplateSymTable(symbols);
  std::string value;
  EXPECT_FALSE(symbols.get("a.b", value));
  EXPECT_EQ(value, "2");
  EXPECT_FALSE(symbols.exists("c"));
  EXPECT_FALSE(symbols.exists("n0"));
}

TEST_F(MagicDocumentTest, SessionSaves) {
  // Without a web UI session nothing is saved.
  page("trelk://self/about?a=1", "page.tpt");
  EXPECT_EQ(MagicSessionStore::instance().size(), 0u);
  std::string id;
  page("trelk://self/about?a=1&password=pw&session_key=sk", "page.tpt", [&](MagicContext& ctx) {
    ASSERT_TRUE(ctx.startOrJoinSession());
    ASSERT_TRUE(ctx.getSessionId(id));
    ctx.params().set("set_by_command", "yes", false);
    ctx.params().set("kept_out", "no", true);
  });
  auto saved = MagicSessionStore::instance().getSessionData(id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (MagicSessionStore::Values{{"_session_id", id}, {"a", "1"}, {"set_by_command", "yes"}}));
}

TEST_F(MagicDocumentTest, UnrenderedDocumentsTouchNothing) {
  boost::shared_ptr<DataChunk> chunk;
  MagicContext ctx("trelk://self/x", chunk, nullptr, nullptr, false);
  { MagicDocument document(ctx, "", ""); }
  std::string mime;
  EXPECT_FALSE(ctx.getMimeType(mime));
  EXPECT_FALSE(chunk);
  // Without a template the wrapper's page is the answer, still text/html.
  MagicDocument(ctx, "", "").render();
  ASSERT_TRUE(ctx.getMimeType(mime));
  EXPECT_EQ(mime, "text/html");
  EXPECT_NE(std::string(chunk->getBuffer(), chunk->getSize()).find("Could not find template: "), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace trelk
