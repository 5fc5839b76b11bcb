// Covers app/client/impl/magic/magic_context_skin.cpp: skins installed on demand from their
// bundles, bundle folders, the default HTML driver bundle and skin images.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "app/client/impl/guirep/bundle_install_history.h"
#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/magic/magic_context_impl.h"
#include "base/configuration.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/run_program.h"
#include "support/source_dir.h"
#include "support/thread_registry.h"  // waitUntil
#include "support/webui_rig.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

namespace fs = boost::filesystem;

// The default skin's own files in the source tree.
std::string skinSource(const std::string& relative) {
  return test::testSourcePath("../resources/skins/trelk/" + relative);
}

// Each test starts from a data folder without skins and gets them installed as a side effect of
// asking for a page or an image.
class SkinInstallTest : public ::testing::Test {
 protected:
  fs::path installed(const std::string& skin) const { return rig.data / "skins" / skin; }
  // One template stands for the whole skin here. Tests that need to show that nothing at all was
  // written check the skin's folder instead.
  bool isInstalled(const std::string& skin) const { return fs::exists(installed(skin) / "templates/version.tpt"); }
  std::string render(const std::string& url, const std::string& templateName) {
    auto made = rig.context(url);
    made->ctx->renderPluginTemplate(templateName);
    return made->body();
  }
  // A failed assertion in this helper ends only the helper; the calling test records the failure
  // and carries on.
  void set(const std::string& keyValue) { ASSERT_TRUE(Configuration::instance->updateItem(1, keyValue)); }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(SkinInstallTest, AFreshDataFolderGetsTheDefaultSkinFromItsFileBundle) {
  rig.provideSkinBundle();
  // Providing the bundle must not install it; otherwise the render below would prove nothing.
  ASSERT_FALSE(isInstalled("trelk"));
  const std::string page = render("trelk://self/about", "version.tpt");
  // The version number is part of the expected text, so this line has to change with it.
  EXPECT_NE(page.find("<p id=\"version\">Trelk 4.3.0"), std::string::npos) << page;
  EXPECT_TRUE(isInstalled("trelk"));
  const std::string record = fileText((installed("trelk") / "skin.zip.md5").string());
  // regex_match has to cover the whole record, so even a newline after the 32 lowercase hex digits
  // would fail.
  EXPECT_TRUE(std::regex_match(record, std::regex("[0-9a-f]{32}"))) << record;
  // The record is the digest of the zip as a whole, not of the files unpacked from it.
  EXPECT_EQ(record, md5sum(WebUiRig::builtDefaultSkinZip()));
  // Unpacked where the web UI reads it, byte for byte.
  EXPECT_EQ(fileText((installed("trelk") / "images/logo.png").string()), fileText(skinSource("images/logo.png")));
  auto made = rig.context("trelk://self/about");
  std::string host;
  EXPECT_TRUE(made->ctx->getBasestation(host));
  EXPECT_EQ(host, "portal.example.net");
}

TEST_F(SkinInstallTest, AnInstalledSkinAnswersWhileAnInstallOfItsBundleRuns) {
  rig.provideSkinBundle();
  // This first render does the install, so the later request finds its files on disk and has no
  // need of the bundle.
  ASSERT_NE(render("trelk://self/about", "version.tpt").find("<p id=\"version\">"), std::string::npos);
  // An install of the bundle (a download that trickles, say) holds the bundle's lock.
  const std::shared_ptr<std::mutex> lock =
      BundleInstallHistory::accessInstance(false)->bundleLock(PluginSkinDescriptor("trelk", ""));
  ASSERT_NE(lock, nullptr);
  // Held by the test's own thread, which makes the other thread's request meet a lock that stays
  // taken for as long as the test wants.
  std::unique_lock<std::mutex> installing(*lock);
  std::atomic<bool> done{false};
  std::string page;
  // page is a plain string shared with this thread. It is read only after join(), and done is the
  // atomic flag to poll in the meantime.
  std::thread request([&] {
    page = render("trelk://self/about", "version.tpt");
    done = true;
  });
  // A request that waited for the lock would never set done, so the wait ends after 10000 ms with
  // false instead of hanging.
  const bool answered = waitUntil([&] { return done.load(); }, 10000);
  // Unlock before join: a request stuck on the lock could not finish otherwise, and the test would
  // hang rather than fail.
  installing.unlock();
  request.join();
  EXPECT_TRUE(answered);
  EXPECT_NE(page.find("<p id=\"version\">"), std::string::npos) << page;
}

TEST_F(SkinInstallTest, ASchemeWithoutBundleFallsBackToTheDefaultSkin) {
  rig.provideSkinBundle();
  const std::string page = render("foo://self/about", "version.tpt");
  EXPECT_NE(page.find("<p id=\"version\">"), std::string::npos) << page;
  EXPECT_TRUE(isInstalled("trelk"));
  // The failed search for a bundle may not leave even an empty folder for the unknown scheme.
  EXPECT_FALSE(fs::exists(installed("foo")));
}

TEST_F(SkinInstallTest, ASchemeWithItsOwnBundleGetsItsOwnSkin) {
  rig.provideSkinBundle("blue");
  EXPECT_NE(render("blue://self/about", "version.tpt").find("<p id=\"version\">"), std::string::npos);
  EXPECT_TRUE(isInstalled("blue"));
  // A scheme served by its own bundle does not pull in the default skin as well.
  EXPECT_FALSE(fs::exists(installed("trelk")));
}

TEST_F(SkinInstallTest, AnInstalledSkinLackingATemplateTakesItFromTheDefaultSkinInstalledForIt) {
  rig.provideSkinBundle();
  // Copied straight into place, so this skin is installed without having a bundle.
  copyTree(testSkinSource() + "/custom", installed("custom"));
  // The custom skin's own page, and the default skin's error page it lacks.
  EXPECT_NE(render("custom://self/x", "page.tpt").find("custom page"), std::string::npos);
  // A page the custom skin has itself is answered without installing the default skin. Only the
  // error page, which it lacks, sets off that install.
  EXPECT_FALSE(isInstalled("trelk"));
  auto made = rig.context("custom://self/x");
  made->ctx->handleError(Event::MISSING_PARAMETERS, "detail", "", "custom://self/x");
  EXPECT_NE(made->body().find("<h1 id=\"header\">"), std::string::npos) << made->body();
  EXPECT_TRUE(isInstalled("trelk"));
}

TEST_F(SkinInstallTest, WithoutAnyBundleAMissingTemplateGivesTheTemplateErrorPage) {
  const std::string page = render("trelk://self/x", "version.tpt");
  EXPECT_NE(page.find("Could not find template: "), std::string::npos) << page;
  // With no bundle provided the install cannot succeed, and it must leave no skin folder behind.
  EXPECT_FALSE(fs::exists(installed("trelk")));
}

TEST_F(SkinInstallTest, TheOverrideFolderServesEverySkin) {
  const fs::path folder = rig.data / "bundles";
  fs::create_directories(folder);
  fs::copy_file(WebUiRig::builtDefaultSkinZip(), folder / "skin.zip");
  set("skinBundleDirOverride=" + folder.string());
  // "trelk" comes last on purpose of the check: when blue and green are rendered the default skin
  // is not installed yet, so their pages cannot be its fallback.
  for (const std::string skin : {"blue", "green", "trelk"}) {
    SCOPED_TRACE(skin);
    EXPECT_NE(render(skin + "://self/x", "version.tpt").find("<p id=\"version\">"), std::string::npos);
    EXPECT_TRUE(isInstalled(skin));
    std::string dir;
    EXPECT_TRUE(MagicContext::getSkinBundleSourceDir(skin, dir));
    // The override is used as it stands, with no skin name added to it.
    EXPECT_EQ(dir, folder.string());
  }
}

TEST_F(SkinInstallTest, BundleFolders) {
  std::string dir;
  // The folder is worked out from the configuration alone: nothing has been put there, and the
  // call still succeeds.
  EXPECT_TRUE(MagicContext::getSkinBundleSourceDir("blue", dir));
  EXPECT_EQ(dir, rig.resources.str() + "/skins/blue");
  set("skinsDir=themes");
  // The setting is read on each call, so the change from skins to themes shows at once.
  EXPECT_TRUE(MagicContext::getSkinBundleSourceDir("blue", dir));
  EXPECT_EQ(dir, rig.resources.str() + "/themes/blue");

  EXPECT_TRUE(MagicContextImpl::getSpecificTargetSkinDir("blue", dir));
  // skinsDir moves only where bundles are looked for. Installed skins stay in the data folder
  // under "skins".
  EXPECT_EQ(dir, rig.data.str() + "/skins/blue");
  dir = "unchanged";
  // A name that would climb out of the skins folder is refused, and the output keeps its old
  // value.
  EXPECT_FALSE(MagicContextImpl::getSpecificTargetSkinDir("..", dir));
  EXPECT_EQ(dir, "unchanged");

  std::string path;
  EXPECT_TRUE(MagicContextImpl::getSourceSkinPath("blue", path));
  // This call only builds the path. findBundle below also wants the zip to exist, so it fails
  // until the file is copied in.
  EXPECT_EQ(path, rig.resources.str() + "/themes/blue/skin.zip");
  auto made = rig.context("blue://self/x");
  MagicContextImpl impl("blue://self/x", made->chunk, nullptr, nullptr, false, made->ctx.get());
  EXPECT_FALSE(impl.findBundle("blue", path));
  fs::create_directories(rig.resources / "themes/blue");
  fs::copy_file(WebUiRig::builtDefaultSkinZip(), rig.resources / "themes/blue/skin.zip");
  EXPECT_TRUE(impl.findBundle("blue", path));
  EXPECT_EQ(path, rig.resources.str() + "/themes/blue/skin.zip");
}

TEST_F(SkinInstallTest, TheDefaultHtmlDriverBundleAsAFileUrl) {
  const fs::path zip = rig.resources / "skins/trelk/default_html_dd.zip";
  std::string url = "unchanged";
  // The file is missing at this point, so there is no URL and the output is left alone.
  EXPECT_FALSE(MagicContext::getDefaultHtmlDdAsFileUrl("trelk://device/", url));
  fs::create_directories(zip.parent_path());
  // The three letters are no valid archive, which is enough because the lookup needs only a file
  // of that name.
  writeFile(zip.string(), "zip");
  // The scheme selects the skin folder, while host, path and query play no part. Rows without a
  // scheme, or with ".." as one, find nothing.
  const struct {
    std::string url;
    bool found;
  } cases[] = {
      {"trelk://device/", true},     {"trelk://device.example/x?y=1", true}, {"other://device/", false},
      {"device/index.html", false},  {"//device/", false},                    {"..://device/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Reset for each row, so a value from the row before cannot hide a write on failure.
    url = "unchanged";
    EXPECT_EQ(MagicContext::getDefaultHtmlDdAsFileUrl(c.url, url), c.found);
    EXPECT_EQ(url, c.found ? "file://" + zip.string() : "unchanged");
  }
  set("skinBundleDirOverride=" + zip.parent_path().string());
  // "other" was refused in the table above. With the override the file lies directly in the given
  // folder, so the scheme no longer matters.
  EXPECT_TRUE(MagicContext::getDefaultHtmlDdAsFileUrl("other://device/", url));
  EXPECT_EQ(url, "file://" + zip.string());
}

TEST_F(SkinInstallTest, ImagesOfTheSkin) {
  rig.provideSkinBundle();
  auto logo = rig.context("trelk://self/show_image?name=logo.png");
  // This first image request installs the skin, which the later steps of the test rely on.
  ASSERT_TRUE(logo->ctx->readPluginImageFileToContext("logo.png"));
  EXPECT_EQ(logo->mime(), "image/png");
  EXPECT_EQ(logo->body(), fileText(skinSource("images/logo.png")));

  // A custom skin without images serves the default skin's.
  copyTree(testSkinSource() + "/custom", installed("custom"));
  auto fallback = rig.context("custom://self/show_image?name=logo.png");
  ASSERT_TRUE(fallback->ctx->readPluginImageFileToContext("logo.png"));
  EXPECT_EQ(fallback->body(), fileText(skinSource("images/logo.png")));

  // Added to the installed copy, not to the bundle, so the next request has to read the folder as
  // it is now.
  writeFile((installed("trelk") / "images/x.ico").string(), "ico");
  auto ico = rig.context("trelk://self/show_image?name=x.ico");
  // True means that an answer was written, and here the answer is an error text sent as HTML.
  EXPECT_TRUE(ico->ctx->readPluginImageFileToContext("x.ico"));
  EXPECT_EQ(ico->mime(), "text/html");
  EXPECT_NE(ico->body().find("Object of unsupported mime type requested: images/x.ico"), std::string::npos)
      << ico->body();

  ScopedCaptureLog log;
  auto missing = rig.context("trelk://self/show_image?name=none.png");
  EXPECT_TRUE(missing->ctx->readPluginImageFileToContext("none.png"));
  EXPECT_EQ(missing->mime(), "text/html");
  EXPECT_NE(missing->body().find("<h1 id=\"header\">"), std::string::npos) << missing->body();
  EXPECT_TRUE(log->waitFor("FILE_NOT_FOUND"));
}

// Names from a request that leave the images folder: refused before any file is looked at or
// any bundle installed for them.
TEST_F(SkinInstallTest, ImageNamesOutsideTheImagesFolderAreRefused) {
  rig.provideSkinBundle();
  fs::create_directories(rig.data / "skins");
  writeFile((rig.data / "skins/x").string(), "outside");
  for (const std::string name : {"../x", "../../skins/x", "/etc/passwd", "", "a/../../x"}) {
    SCOPED_TRACE(name);
    auto made = rig.context("trelk://self/show_image");
    // Unlike a missing image, which returns true with an error page, a refused name returns false
    // and leaves both the type and the chunk unset.
    EXPECT_FALSE(made->ctx->readPluginImageFileToContext(name));
    EXPECT_EQ(made->mime(), "(none)");
    EXPECT_FALSE(made->chunk);
  }
  // The bundle was on offer the whole time, so this shows that the names were refused before an
  // install began.
  EXPECT_FALSE(isInstalled("trelk"));
}

// Eight requests meet an empty data folder together: each must get its page, and the folder must
// end up the same as a plain unpacking of the zip.
TEST_F(SkinInstallTest, EightParallelFirstRequestsLeaveAnIntactInstall) {
  rig.provideSkinBundle();
  std::atomic<int> rendered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread has a context of its own. What they share is the rig and the atomic counter.
      auto made = rig.context("trelk://self/about", nullptr);
      made->ctx->renderPluginTemplate("version.tpt");
      if (made->body().find("<p id=\"version\">") != std::string::npos) ++rendered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rendered, 8);
  const fs::path reference = rig.data / "reference";
  // An independent unpacking by the unzip tool serves as the model for the comparison below.
  ASSERT_EQ(runProgram({"unzip", "-q", WebUiRig::builtDefaultSkinZip(), "-d", reference.string()}), 0);
  EXPECT_EQ(fileText((installed("trelk") / "skin.zip.md5").string()), md5sum(WebUiRig::builtDefaultSkinZip()));
  // The record is written by the install and is not in the zip, so diff would report it as an
  // extra file. It is compared first and then removed.
  fs::remove(installed("trelk") / "skin.zip.md5");
  // A recursive diff gives 0 only if both trees match, so it also catches leftover temporary files
  // and half-written ones.
  EXPECT_EQ(runProgram({"diff", "-r", reference.string(), installed("trelk").string()}), 0);
}

}  // namespace
}  // namespace test
}  // namespace trelk
