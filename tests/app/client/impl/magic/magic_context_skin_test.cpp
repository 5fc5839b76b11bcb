// Covers app/client/impl/magic/magic_context_skin.cpp.
#include <gtest/gtest.h>

#include <boost/filesystem/fstream.hpp>

#include "app/client/impl/magic/magic_context_impl.h"
#include "support/capture_log.h"
#include "support/webui_rig.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

// Works on the test skins "custom" and "trelk", which the rig's default setup puts in place, so no
// bundle has to be installed here.
class MagicContextSkinTest : public ::testing::Test {
 protected:
  // The context fills this chunk when it writes an answer. It is declared first so that it
  // outlives the context, and the struct lives on the heap so that its address stays the same when
  // make() returns.
  struct Made {
    boost::shared_ptr<DataChunk> chunk;
    std::unique_ptr<MagicContext> ctx;
    std::string body() const { return chunk ? std::string(chunk->getBuffer(), chunk->getSize()) : std::string(); }
    std::string mime() const {
      // getMimeType leaves its argument alone when no answer has been written, so "(none)" stands
      // for that case.
      std::string m = "(none)";
      (void)ctx->getMimeType(m);
      return m;
    }
  };
  std::unique_ptr<Made> make(const std::string& url) {
    auto made = std::make_unique<Made>();
    made->ctx = std::make_unique<MagicContext>(url, made->chunk, nullptr, rig.session, false);
    return made;
  }
  std::string skins() const { return (rig.data / "skins").string(); }
  WebUiRig rig;
};

TEST_F(MagicContextSkinTest, PagesComeFromTheSkinOrTheDefault) {
  // The fallback runs one way only: custom finds only_trelk.tpt in the default skin, but trelk
  // does not find only_custom.tpt in custom. In the first row the 1 comes from x=1 in the query.
  struct Case {
    std::string url;
    std::string templateName;
    std::string text;
  } cases[] = {
      {"custom://self/x?x=1", "page.tpt", "custom page 1\n"},
      {"custom://self/x", "only_trelk.tpt", "trelk only"},
      {"trelk://self/x", "only_custom.tpt", "Could not find template: </p>"},
      {"noskin://self/x", "only_trelk.tpt", "trelk only"},
      // A scheme that could leave the skins folder counts as none.
      {"..://self/about", "only_trelk.tpt", "trelk only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.templateName);
    auto m = make(c.url);
    m->ctx->renderPluginTemplate(c.templateName);
    EXPECT_NE(m->body().find(c.text), std::string::npos) << m->body();
    EXPECT_EQ(m->mime(), "text/html");
  }
  // With the default skin as the scheme, "..://" shows the default skin's page, not one above.
  boost::filesystem::create_directories(rig.data / "templates");
  // This is the file that "..' as a skin name would reach: skins/../templates/page.tpt is
  // templates/page.tpt in the data folder.
  boost::filesystem::ofstream(rig.data / "templates" / "page.tpt") << "outside";
  auto m = make("..://self/about");
  m->ctx->renderPluginTemplate("page.tpt");
  EXPECT_EQ(m->body().find("outside"), std::string::npos);
  EXPECT_NE(m->body().find("trelk page"), std::string::npos);
}

TEST_F(MagicContextSkinTest, SkinHelpers) {
  auto m = make("custom://self/x");
  // Built by hand around the same chunk and context, to reach helpers that MagicContext does not
  // offer.
  MagicContextImpl impl("custom://self/x", m->chunk, nullptr, nullptr, false, m->ctx.get());
  EXPECT_EQ(impl.skinName(), "custom");
  EXPECT_TRUE(impl.isSkinInstalled("custom"));
  EXPECT_FALSE(impl.isSkinInstalled("noskin"));
  std::string path;
  // This check looks in the named skin alone, whereas prepareSkinFile below also tries the default
  // skin. That is why only_trelk.tpt fails in one and succeeds in the other.
  EXPECT_TRUE(impl.qualifyAndCheckSkinFile("custom", "templates/page.tpt", path));
  EXPECT_EQ(path, skins() + "/custom/templates/page.tpt");
  EXPECT_FALSE(impl.qualifyAndCheckSkinFile("custom", "templates/only_trelk.tpt", path));
  EXPECT_TRUE(impl.prepareSkinFile("custom", "templates/only_trelk.tpt", path));
  EXPECT_EQ(path, skins() + "/trelk/templates/only_trelk.tpt");
  EXPECT_FALSE(impl.prepareSkinFile("custom", "templates/none.tpt", path));
  // On failure the path is emptied, so the trelk path found just before does not survive.
  EXPECT_EQ(path, "");
  std::string root;
  // Gives the folder of the skin that holds the file, not the path of the file, so the answer
  // depends on which template is asked for.
  EXPECT_TRUE(impl.findSkinRoot("custom", "templates/only_trelk.tpt", root));
  EXPECT_EQ(root, skins() + "/trelk");
  EXPECT_TRUE(impl.findSkinRoot("custom", "templates/page.tpt", root));
  EXPECT_EQ(root, skins() + "/custom");
  EXPECT_FALSE(impl.findSkinRoot("custom", "templates/none.tpt", root));
  std::string dir;
  // Only puts names together: no skin "s" exists, yet both outputs are filled in.
  EXPECT_TRUE(MagicContext::qualifySkinFileName("s", "a/b", path, &dir));
  EXPECT_EQ(path, skins() + "/s/a/b");
  EXPECT_EQ(dir, skins() + "/s");
}

TEST_F(MagicContextSkinTest, TemplateFiles) {
  auto m = make("custom://self/x");
  std::string text = "untouched";
  EXPECT_TRUE(m->ctx->readTemplateFile("padded.txt", text));
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(m->ctx->getBasestation(text));
  EXPECT_EQ(text, "bs.example.net");
  text = "untouched";
  // A missing file returns false and keeps the caller's text.
  EXPECT_FALSE(m->ctx->readTemplateFile("none.txt", text));
  EXPECT_EQ(text, "untouched");
  // Reading a template file only hands back text; it writes no answer into the context.
  EXPECT_FALSE(m->chunk);
}

TEST_F(MagicContextSkinTest, FilesWithTheirMimeTypes) {
  const std::string images = skins() + "/trelk/images";
  // The unnamed stream creates an empty file and closes it at the end of the statement.
  boost::filesystem::ofstream(images + "/empty.png");
  boost::filesystem::create_directories(images + "/folder.png");
  // A file with content but without an extension, so its name gives no mime type.
  boost::filesystem::ofstream(skins() + "/trelk/templates/version") << "x";
  auto m = make("trelk://self/show_image?name=x");
  ASSERT_TRUE(m->ctx->readMimeObjectToContext(skins() + "/trelk", "images/x.png"));
  EXPECT_EQ(m->mime(), "image/png");
  // The four bytes open the PNG signature. The hex escape ends after 89 because P is not a hex
  // digit.
  EXPECT_EQ(m->body().substr(0, 4), "\x89PNG");
  EXPECT_EQ(m->body().size(), boost::filesystem::file_size(images + "/x.png"));
  // The file arrives as one buffer of exactly its own size, marked as the last one.
  EXPECT_EQ(m->chunk->getCapacity(), m->body().size());
  EXPECT_TRUE(m->chunk->isLast());

  // Refused with no answer written.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {skins() + "/trelk", "../x"},
           {skins() + "/trelk", "/etc/passwd"},
           {skins() + "/trelk", "images/../../trelk/images/x.png"},
           {skins() + "/trelk", ""},
           {"", "images/x.png"},
           {skins() + "/trelk", "images/empty.png"},
           {skins() + "/trelk", "images/folder.png"},
           {skins() + "/trelk", "templates/version"},
       }) {
    SCOPED_TRACE(bad.first + " " + bad.second);
    auto refused = make("trelk://self/x");
    // The third row names the very picture served above, only by way of "..", so the form of the
    // name decides and not where it ends up. The empty file, the folder and the file without an
    // extension are refused too.
    EXPECT_FALSE(refused->ctx->readMimeObjectToContext(bad.first, bad.second));
    EXPECT_EQ(refused->mime(), "(none)");
    EXPECT_FALSE(refused->chunk);
  }
}

TEST_F(MagicContextSkinTest, MissingAndUnsupportedFilesAnswerWithTheirErrorPages) {
  ScopedCaptureLog log;
  auto m = make("trelk://self/show_image?name=none");
  // A good name with no file behind it counts as answered: the result is true and the body is an
  // error page.
  EXPECT_TRUE(m->ctx->readMimeObjectToContext(skins() + "/trelk", "images/none.png"));
  EXPECT_EQ(m->mime(), "text/html");
  EXPECT_NE(m->body().find("Error page"), std::string::npos);
  EXPECT_TRUE(log->waitFor("FILE_NOT_FOUND"));
  // The capture log stays the same for both requests, so the lines awaited below have to differ
  // from the first request's.
  m = make("trelk://self/show_image?name=x.ico");
  EXPECT_TRUE(m->ctx->readMimeObjectToContext(skins() + "/trelk", "images/x.ico"));
  EXPECT_EQ(m->mime(), "text/html");
  EXPECT_NE(m->body().find("Error page"), std::string::npos);
  EXPECT_TRUE(log->waitFor("Object of unsupported mime type requested: images/x.ico"));
  EXPECT_TRUE(log->waitFor("UNSUPPORTED_OBJECT_TYPE"));
}

}  // namespace
}  // namespace test
}  // namespace trelk
