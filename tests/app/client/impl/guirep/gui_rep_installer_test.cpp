// Covers app/client/impl/guirep/gui_rep_installer.cpp and gui_rep_retriever.cpp: bundles from
// files and from nginx over http and https.
#include "app/client/impl/guirep/gui_rep_installer.h"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <curl/curl.h>

#include "app/client/impl/guirep/bundle_files.h"
#include "app/client/impl/guirep/bundle_install_history.h"
#include "app/client/impl/guirep/gui_rep_retriever.h"
#include "app/client/impl/guirep/gui_rep_retriever_impl.h"
#include "app/client/impl/guirep/gui_rep_url_strategy.h"
#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/free_port.h"
#include "support/https_test_server.h"
#include "support/run_program.h"
#include "support/server_process.h"
#include "support/source_dir.h"
#include "support/thread_registry.h"  // waitUntil
#include "support/webui_rig.h"
#include "support/zip_of_zeros.h"
#include "util/http_client/curl/curl_settings.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

namespace fs = boost::filesystem;

constexpr long kZipTime = 1600000000;  // Last-Modified of the served bundle
constexpr long kOldTime = 1000000000;  // set on unpacked files to see whether they are written again

// The page comes with status 200, so the download itself succeeds and only the unpacking can find
// out that it is no zip.
const char kLocations[] = R"(
    location = /page.zip { default_type text/html; return 200 "<html><body>not a zip</body></html>"; }
)";

// One nginx serves the whole suite, while each test gets a data folder of its own from the rig.
// The server's access log therefore runs on from test to test, and requests are counted from the
// length it had when the test began.
class GuiRepInstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    server_ = std::make_unique<HttpsTestServer>(dir_->str());
    const std::string zip = server_->docRoot() + "/skin.zip";
    fs::copy_file(WebUiRig::builtDefaultSkinZip(), zip, fs::copy_options::overwrite_existing);
    // Set after the copy, which would give the file a new time. nginx sends this time as
    // Last-Modified, and the tests expect it on the stored download.
    const utimbuf times{kZipTime, kZipTime};
    ::utime(zip.c_str(), &times);
    // Announces a length over the limit without taking the disk space.
    writeFile(server_->docRoot() + "/big.zip", "");
    // Resizing leaves a hole in the file instead of written blocks. One byte over the limit is the
    // smallest size that has to be refused.
    fs::resize_file(server_->docRoot() + "/big.zip", GuiRepRetrieverImpl::kMaxBundleFileSize + 1);
    // Only noted here; SetUp asserts it, so each test fails with the server's error log in its
    // message.
    started_ = server_->start(kLocations);
  }
  static void TearDownTestSuite() {
    // The server goes first, because its files lie in the folder that is removed next.
    server_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(started_) << server_->errorLog();
    (void)Log::enableEnum(Log::INSTALLER, LogMask::ALL, __FILE__, __LINE__);
    fs::create_directories(rig.data / "roots");
    // The test server's CA becomes a root of this data folder, so that the https installs accept
    // its certificate.
    writeFile((rig.data / "roots/cacert.pem").string(), server_->caPem());
    accessLogStart_ = server_->accessLog().size();
  }

  struct Result {
    bool ok = false;
    int error = 0;
    std::string message;
    bool updated = false;
  };
  // Makes a new installer and a new descriptor for each call. A descriptor remembers that it was
  // installed and would have the next install skipped, so a fresh one leaves the decision to the
  // history, the configuration and the force flag. The time-out still holds from one call to the
  // next, because the default history is not the installer's own.
  Result install(const std::string& url, bool force = false, const std::string& skin = "web") {
    Result r;
    r.ok = GuiRepInstaller().install(base(), std::make_shared<PluginSkinDescriptor>(skin, url), r.error, r.message,
                                     r.updated, force);
    return r;
  }

  std::string base() const { return rig.data.str(); }
  fs::path skinDir(const std::string& skin = "web") const { return rig.data / "skins" / skin; }
  // The answer depends on the files in the skin's folder and not on the URL, which is why an empty
  // one will do. Removing templates/version.tpt is enough to make it false.
  bool installed(const std::string& skin = "web") const {
    return PluginSkinDescriptor(skin, "").isInstalled(base());
  }
  // A download is written under this name before it becomes skin.zip, so one that is still there
  // after an install, good or failed, was left behind.
  bool tmpLeft(const std::string& skin = "web") const { return fs::exists(skinDir(skin) / "skin.zip.tmp"); }
  static std::string served() { return server_->docRoot() + "/skin.zip"; }

  // GETs of `path` nginx logged since the test began, once it logged at least `n` of them.
  size_t gets(const std::string& path, size_t n) const {
    // The needle runs from the opening quote to the protocol, so a longer path that merely begins
    // with the same text is not counted.
    const std::string needle = "\"GET " + path + " HTTP/1.1\"";
    const auto count = [&] { return server_->accessLogCount(needle, accessLogStart_); };
    (void)waitUntil([&] { return count() >= n; }, 5000);
    // nginx may log a request only after the client has its answer, hence the wait. The count is
    // then taken afresh and may exceed n, which lets a caller's equality check catch a request too
    // many as well as one too few.
    return count();
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<HttpsTestServer> server_;
  static bool started_;

  // Declared before the rig, so it is constructed first and destroyed last: the capture stands
  // while the rig is built and torn down.
  ScopedCaptureLog log_;
  WebUiRig rig{WebUiRig::Skins::kNone};
  size_t accessLogStart_ = 0;
};

std::unique_ptr<TempDir> GuiRepInstallerTest::dir_;
std::unique_ptr<HttpsTestServer> GuiRepInstallerTest::server_;
bool GuiRepInstallerTest::started_ = false;

TEST_F(GuiRepInstallerTest, FileBundleUnpacksWhereItLiesWithItsChecksumRecord) {
  const Result r = install("file://" + WebUiRig::builtDefaultSkinZip());
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(installed());
  EXPECT_TRUE(fs::exists(skinDir() / "templates/error.tpt"));
  EXPECT_TRUE(fs::exists(skinDir() / "images/logo.png"));
  // The local zip is not copied; the record is the zip's name + ".md5", the digits alone.
  EXPECT_FALSE(fs::exists(skinDir() / "skin.zip"));
  const std::string record = fileText((skinDir() / "skin.zip.md5").string());
  // Compared with what md5sum says of the source zip: the record identifies the zip and not the
  // files unpacked from it.
  EXPECT_EQ(record, md5sum(WebUiRig::builtDefaultSkinZip()));
  EXPECT_EQ(record.size(), 32u);
}

// A stored download stays the source while the local bundle is not newer than it.
TEST_F(GuiRepInstallerTest, ALocalBundleReplacesTheStoredZipOnlyWhenNewer) {
  const fs::path local = rig.data / "local";
  fs::create_directories(local / "templates");
  // version.tpt makes the folder count as installed; local.tpt is in this bundle alone and so
  // tells which of the two zips was unpacked.
  writeFile((local / "templates/version.tpt").string(), "local");
  writeFile((local / "templates/local.tpt").string(), "local");
  const std::string localZip = (rig.data / "local.zip").string();
  // Zipped from inside the folder, so that the entry names begin with templates/ and not with the
  // path of the temporary folder.
  ASSERT_EQ(runProgram({"sh", "-c", "cd '" + local.string() + "' && zip -qr '" + localZip + "' templates"}), 0);
  // The stored download bears kZipTime from Last-Modified. A local file of the same second is not
  // newer and loses; one second more and it wins.
  const struct {
    long localTime;
    bool fromLocal;
  } cases[] = {{kZipTime - 1, false}, {kZipTime, false}, {kZipTime + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.localTime);
    fs::remove_all(skinDir());
    // Forced, because the install of the round before still lies within the cache time-out and an
    // unforced one would fetch nothing into the emptied folder.
    ASSERT_TRUE(install(server_->httpUrl("/skin.zip"), true).ok);
    ASSERT_TRUE(setModificationTime(localZip, c.localTime));
    const Result r = install("file://" + localZip, true);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(fs::exists(skinDir() / "templates/local.tpt"), c.fromLocal);
    // The download's record stays in all three cases: a local bundle gets a record under its own
    // name beside it and does not overwrite this one.
    EXPECT_EQ(fileText((skinDir() / "skin.zip.md5").string()), md5sum(served()));
    EXPECT_EQ(fs::exists(skinDir() / "local.zip.md5"), c.fromLocal);
  }
}

TEST_F(GuiRepInstallerTest, DownloadsOnceThenWaitsForTheCacheTimeoutUnlessForced) {
  // Each skin name has its own folder and its own entry in the history, so the https case starts
  // with a real download although the http case has just fetched the same zip.
  const struct {
    std::string skin;
    std::string url;
  } cases[] = {{"web-http", server_->httpUrl("/skin.zip")}, {"web-https", server_->httpsUrl("/skin.zip")}};
  // Runs on over both cases, since both ask for /skin.zip: the http case makes requests 1 to 3 and
  // the https case 4 to 6. An unwanted fetch at any step puts the next count over the expected
  // one.
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Drops the "always" that the previous round set, with which the unforced install below would
    // fetch.
    ConfigurationAccess::resetToDefaults();
    Result r = install(c.url, false, c.skin);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.updated);
    EXPECT_EQ(gets("/skin.zip", ++expected), expected);
    EXPECT_TRUE(installed(c.skin));
    // The stored file takes the server's time and not that of the download. The choice between it
    // and a local bundle rests on this.
    EXPECT_EQ(getModificationTime((skinDir(c.skin) / "skin.zip").string()), kZipTime);
    EXPECT_EQ(fileText((skinDir(c.skin) / "skin.zip.md5").string()), md5sum(served()));

    // Within the cache time-out: nothing fetched, success.
    log_->clear();
    r = install(c.url, false, c.skin);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(log_->waitFor("too little time passed since previous download"));

    // Forced: fetched again; the same zip is not unpacked again.
    const fs::path unpacked = skinDir(c.skin) / "templates/error.tpt";
    ASSERT_TRUE(setModificationTime(unpacked.string(), kOldTime));
    r = install(c.url, true, c.skin);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.updated);
    EXPECT_EQ(gets("/skin.zip", ++expected), expected);
    EXPECT_TRUE(log_->waitFor("is not different than already installed bundle (md5=" + md5sum(served()) + ")"));
    EXPECT_EQ(getModificationTime(unpacked.string()), kOldTime);

    // "always" fetches whatever the history says.
    ASSERT_TRUE(Configuration::instance->updateItem(1, "deviceDriverInstallation=always"));
    EXPECT_TRUE(install(c.url, false, c.skin).ok);
    EXPECT_EQ(gets("/skin.zip", ++expected), expected);
    EXPECT_FALSE(tmpLeft(c.skin));
  }
}

TEST_F(GuiRepInstallerTest, NotFoundKeepsAnInstalledBundleAndSucceeds) {
  ASSERT_TRUE(install(server_->httpUrl("/skin.zip")).ok);
  const std::string record = fileText((skinDir() / "skin.zip.md5").string());
  // Forced, so that the request really goes out: within the time-out an unforced install would
  // succeed without asking the server. The 404 then counts as success, because a usable bundle is
  // in place, and updated stays false, because nothing was unpacked.
  const Result r = install(server_->httpUrl("/missing.zip"), true);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_FALSE(r.updated);
  EXPECT_EQ(gets("/missing.zip", 1), 1u);
  EXPECT_TRUE(installed());
  EXPECT_EQ(getModificationTime((skinDir() / "skin.zip").string()), kZipTime);
  EXPECT_EQ(fileText((skinDir() / "skin.zip.md5").string()), record);
  EXPECT_FALSE(tmpLeft());
}

TEST_F(GuiRepInstallerTest, NotFoundWithNothingInstalledFailsWithTheUrl) {
  const std::string url = server_->httpsUrl("/missing.zip");
  // With no installed folder and no stored zip to fall back on, the same 404 is an error. The
  // message is the URL alone.
  const Result r = install(url);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, Event::GUIREP_DOWNLOAD_FAIL);
  EXPECT_EQ(r.message, url);
  // The body of the 404 answer must not be kept as the bundle, or a later install would take it
  // for a stored zip.
  EXPECT_FALSE(fs::exists(skinDir() / "skin.zip"));
  EXPECT_FALSE(tmpLeft());
}

TEST_F(GuiRepInstallerTest, StoredZipIsUnpackedWhenTheDownloadFailsAndNothingIsInstalled) {
  ASSERT_TRUE(install(server_->httpUrl("/skin.zip")).ok);
  // With the templates and the record gone the folder no longer counts as installed, but skin.zip
  // is still there. The failed download then leads to that zip being unpacked, which is reported
  // as an update.
  fs::remove_all(skinDir() / "templates");
  fs::remove(skinDir() / "skin.zip.md5");
  const Result r = install(server_->httpUrl("/missing.zip"), true);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.updated);
  EXPECT_TRUE(installed());
  EXPECT_TRUE(log_->waitFor("installing locally available bundle"));
}

// The checksum record is the folder's only while the folder is whole: a bundle whose files went is
// unpacked again from the same zip, whether downloaded or stored.
TEST_F(GuiRepInstallerTest, ABrokenFolderIsUnpackedAgainFromTheSameZip) {
  // The first URL delivers the same zip again, the second fails and leaves the stored one. Either
  // way the checksum equals the record, so by the checksum alone the unpacking would be skipped
  // and the folder would stay broken.
  for (const std::string& url : {server_->httpUrl("/skin.zip"), server_->httpUrl("/missing.zip")}) {
    SCOPED_TRACE(url);
    fs::remove_all(skinDir());
    // Forced for the sake of the second round, which still lies within the time-out of the first.
    ASSERT_TRUE(install(server_->httpUrl("/skin.zip"), true).ok);
    fs::remove(skinDir() / "templates/version.tpt");
    ASSERT_FALSE(installed());
    const Result r = install(url, true);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.updated);
    EXPECT_TRUE(installed());
  }
}

TEST_F(GuiRepInstallerTest, AnHtmlAnswerFailsRemovesTheZipAndLeavesTheOldFolder) {
  ASSERT_TRUE(install(server_->httpUrl("/skin.zip")).ok);
  const std::string record = fileText((skinDir() / "skin.zip.md5").string());
  const std::string page = fileText((skinDir() / "templates/error.tpt").string());
  const Result r = install(server_->httpUrl("/page.zip"), true);
  EXPECT_FALSE(r.ok);
  // The transfer itself went well, so the error is that of the installation and not
  // GUIREP_DOWNLOAD_FAIL.
  EXPECT_EQ(r.error, Event::GUIREP_INSTALL_FAILED);
  EXPECT_NE(r.message.find("please close all applications"), std::string::npos) << r.message;
  // The page had taken the place of the good zip. Left there, it would be what a later install
  // finds as the stored bundle. The unpacked folder and its record are untouched and still usable.
  EXPECT_FALSE(fs::exists(skinDir() / "skin.zip"));
  EXPECT_FALSE(tmpLeft());
  EXPECT_TRUE(installed());
  EXPECT_EQ(fileText((skinDir() / "templates/error.tpt").string()), page);
  EXPECT_EQ(fileText((skinDir() / "skin.zip.md5").string()), record);
}

TEST_F(GuiRepInstallerTest, ABodyOverTheSizeLimitFails) {
  // The file is one byte longer than kMaxBundleFileSize. Nothing is installed yet, so the refused
  // download cannot be covered by an older bundle and comes out as an error.
  const Result r = install(server_->httpUrl("/big.zip"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, Event::GUIREP_DOWNLOAD_FAIL);
  EXPECT_FALSE(fs::exists(skinDir() / "skin.zip"));
  EXPECT_FALSE(tmpLeft());
  EXPECT_FALSE(installed());
}

TEST_F(GuiRepInstallerTest, AZipBombLeavesNothingBehindAndTheInstalledSkinAsItWas) {
  ASSERT_TRUE(install(server_->httpUrl("/skin.zip")).ok);
  const std::string page = fileText((skinDir() / "templates/error.tpt").string());
  // 300 MiB of zeros, newer than the stored download, so the local file is the one unpacked.
  const std::string bomb = (rig.data / "bomb.zip").string();
  ASSERT_EQ(writeZipOfZeros(bomb, 300), 0);
  const Result r = install("file://" + bomb, true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, Event::GUIREP_INSTALL_FAILED);
  EXPECT_FALSE(fs::exists(skinDir() / "zeros"));
  // The whole skins folder is listed, because a half-unpacked folder would lie beside "web" and
  // not inside it.
  std::vector<std::string> skins;
  for (fs::directory_iterator it(rig.data / "skins"), end; it != end; ++it) {
    skins.push_back(it->path().filename().string());
  }
  EXPECT_EQ(skins, std::vector<std::string>{"web"});
  EXPECT_TRUE(installed());
  EXPECT_EQ(fileText((skinDir() / "templates/error.tpt").string()), page);
}

TEST_F(GuiRepInstallerTest, AReUnpackedBundleReplacesTheFolderWhole) {
  ASSERT_TRUE(install(server_->httpUrl("/skin.zip")).ok);
  const std::string page = fileText((skinDir() / "templates/error.tpt").string());
  writeFile((skinDir() / "templates/error.tpt").string(), "changed");
  writeFile((skinDir() / "templates/extra.tpt").string(), "not in the bundle");
  struct stat before {};
  ASSERT_EQ(::stat(skinDir().c_str(), &before), 0);
  // Without the record the unchanged zip is not recognised as the installed one, which forces the
  // unpacking this test is about.
  fs::remove(skinDir() / "skin.zip.md5");
  const Result r = install(server_->httpUrl("/skin.zip"), true);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(r.updated);
  // Another folder took the place of the old one in one rename.
  struct stat after {};
  ASSERT_EQ(::stat(skinDir().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  // The bundle's files are its own again; what it does not hold stays, as over an unpacking in place.
  EXPECT_EQ(fileText((skinDir() / "templates/error.tpt").string()), page);
  EXPECT_EQ(fileText((skinDir() / "templates/extra.tpt").string()), "not in the bundle");
  EXPECT_TRUE(installed());
  EXPECT_TRUE(fs::exists(skinDir() / "skin.zip"));
  // The folder was exchanged, so the zip and its record must both be in the new one, and must
  // match; otherwise the next install would start from a false state.
  EXPECT_EQ(fileText((skinDir() / "skin.zip.md5").string()), md5sum((skinDir() / "skin.zip").string()));
  // Neither the old folder nor the one used for unpacking may remain beside the skin.
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.data / "skins"), fs::directory_iterator()), 1);
}

TEST_F(GuiRepInstallerTest, ADownloadFromAServerThatTricklesEndsAtItsDeadline) {
  // The client tests' peer: its /drip sends 2 bytes every 0.5 s and never ends.
  const std::string peerDir = (rig.data / "peer").string();
  fs::create_directories(peerDir);
  ServerProcess peer;
  ASSERT_TRUE(peer.start({"python3", test::testSourcePath("app/client/impl/http_client/https_peer.py"),
                          server_->leafCertPath(), server_->leafKeyPath(), peerDir},
                         peerDir + "/peer.out"));
  // The wait also ends when the peer has exited, so a script that fails at once does not cost the
  // full 10 s. The port then stays 0, and the assertion below shows the script's output.
  ASSERT_TRUE(waitUntil([&] { return !peer.running() || fs::exists(peerDir + "/ports"); }, 10000));
  unsigned port = 0;
  std::istringstream(fileText(peerDir + "/ports")) >> port;
  ASSERT_NE(port, 0u) << fileText(peerDir + "/peer.out");
  CurlSettings transport = CurlSettings::fromConfiguration();
  transport.connectTimeout = std::chrono::milliseconds(200);
  transport.minimumRate = 1000;
  // The deadline is the connect time-out plus the time these bytes take at the minimum rate: 0.2 s
  // + 300 / 1000 s. The peer has sent only a few bytes by then and goes on sending, so nothing but
  // the deadline ends the transfer.
  transport.bundleDownloadBytes = 300;  // a deadline of 0.5 s
  BundleInstallHistory history;
  const auto started = std::chrono::steady_clock::now();
  Result r;
  r.ok = GuiRepInstaller(history, transport)
             .install(base(), std::make_shared<PluginSkinDescriptor>("web", HttpsTestServer::url("https", static_cast<uint16_t>(port), "/drip")),
                      r.error, r.message, r.updated, true);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, Event::GUIREP_DOWNLOAD_FAIL);
  // The lower bound shows that the transfer ran up to its deadline and did not fail early, for
  // instance on the certificate. The upper one leaves room for a slow machine.
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 3.5);
  EXPECT_TRUE(log_->waitFor("Curl returned error " + std::to_string(CURLE_OPERATION_TIMEDOUT)));
  EXPECT_FALSE(tmpLeft());
  EXPECT_FALSE(installed());
}

TEST_F(GuiRepInstallerTest, FallbackFromAnUnreachableUrlIsTheFileBundle) {
  // Nothing listens on a port that was just found free, so the connect is refused at once. The
  // descriptor is kept in a variable because its state is checked at the end.
  auto skin = std::make_shared<PluginSkinDescriptor>(
      "web", "http://127.0.0.1:" + std::to_string(freePort()) + "/skin.zip");
  int error = 0;
  std::string message;
  bool updated = false;
  EXPECT_TRUE(GuiRepInstaller().installWithFallback(base(), skin, "file://" + WebUiRig::builtDefaultSkinZip(), error,
                                                    message, updated, true))
      << message;
  EXPECT_TRUE(installed());
  EXPECT_FALSE(tmpLeft());
  EXPECT_TRUE(log_->waitFor("Attempt to install fallback html dd before giving up"));
  // The fallback counts as the installation of this descriptor, so its unreachable URL is not
  // tried again through the same object.
  EXPECT_FALSE(skin->shouldInstall());
}

TEST_F(GuiRepInstallerTest, SkippedByConfigurationOrByTheDescriptorIsSuccess) {
  ASSERT_TRUE(Configuration::instance->updateItem(1, "deviceDriverInstallation=never"));
  auto driver = std::make_shared<HtmlDeviceDriverDescriptor>("http://127.0.0.1:1/", "en", "ua", "hw1", "");
  int error = 0;
  std::string message;
  // Starts as true, so that the check below shows the skipped install sets it to false and does
  // not merely leave it alone.
  bool updated = true;
  // The force flag is set and still does not override "never"; it only overrides the time-out.
  EXPECT_TRUE(GuiRepInstaller().install(base(), driver, error, message, updated, true));
  EXPECT_FALSE(updated);
  EXPECT_TRUE(log_->waitFor("Bundle installation skipped due to configuration setting"));

  auto skin = std::make_shared<PluginSkinDescriptor>("web", server_->httpUrl("/skin.zip"));
  // The setting is still "never" here, yet the reason logged is the descriptor's mark.
  skin->markAsInstalled();
  EXPECT_TRUE(GuiRepInstaller().install(base(), skin, error, message, updated, true));
  EXPECT_TRUE(log_->waitFor("Descriptor indicated bundle should be skipped"));
  EXPECT_FALSE(fs::exists(skinDir()));
}

// The history on a clock of the test's, time-out 2 s: 1 s and 2 s after an install are too early.
TEST_F(GuiRepInstallerTest, TheHistoryClockDecidesWhenTheBundleIsFetchedAgain) {
  ASSERT_TRUE(Configuration::instance->updateItem(1, "htmlDeviceDriverCacheTimeout=2"));
  std::atomic<int64_t> now{1700000000};
  // The clock reads now by reference, so now has to be declared before the history and outlive it.
  BundleInstallHistory history([&now] { return now.load(); });
  GuiRepInstaller installer(history);
  const std::string url = server_->httpUrl("/skin.zip");
  // gets is the running total and not the number for the step: only the first step and the one at
  // 3 s fetch. A fetch at 1 s or 2 s would make the final count too high, even if it was logged
  // late.
  const struct {
    int64_t after;
    size_t gets;
  } steps[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after);
    now = 1700000000 + step.after;
    int error = 0;
    std::string message;
    bool updated = false;
    EXPECT_TRUE(installer.install(base(), std::make_shared<PluginSkinDescriptor>("web", url), error, message, updated,
                                  false));
    EXPECT_EQ(gets("/skin.zip", step.gets), step.gets);
  }
}

TEST_F(GuiRepInstallerTest, EightParallelInstallsOfOneBundleMakeOneGet) {
  const std::string url = server_->httpsUrl("/skin.zip");
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Not forced, which matters: one thread downloads while the others wait for the bundle, then
      // find it just installed and succeed without a request of their own. With force each of them
      // would fetch.
      if (install(url).ok) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, 8);
  EXPECT_EQ(gets("/skin.zip", 1), 1u);
  // The folder holds exactly what unzip makes of the bundle.
  const fs::path reference = rig.data / "reference";
  ASSERT_EQ(runProgram({"unzip", "-q", served(), "-d", reference.string()}), 0);
  // The zip and its record lie in the skin's folder but do not come from the bundle, so they are
  // taken away before the comparison. diff ends with 0 only if both trees are equal.
  fs::remove(skinDir() / "skin.zip");
  fs::remove(skinDir() / "skin.zip.md5");
  EXPECT_EQ(runProgram({"diff", "-r", reference.string(), skinDir().string()}), 0);
}

TEST_F(GuiRepInstallerTest, ASkinNameThatIsNoPlainFolderNameInstallsNothing) {
  const Result r = install("file://" + WebUiRig::builtDefaultSkinZip(), true, "..");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, Event::GUIREP_INSTALL_FAILED);
  EXPECT_EQ(r.message, "Could not get bundle filename");
  EXPECT_FALSE(fs::exists(rig.data / "skins"));
  // The name ".." would lead from the skins folder up to the data folder itself, so that is where
  // the bundle's templates would have landed.
  EXPECT_FALSE(fs::exists(rig.data / "templates"));
}

TEST_F(GuiRepInstallerTest, UnpackingFailuresSayWhy) {
  const std::string folder = (rig.data / "folder").string();
  const std::string aFile = writeFile((rig.data / "a-file").string(), "x");
  const std::string notZip = writeFile((rig.data / "not.zip").string(), "<html></html>");
  const std::string zip = WebUiRig::builtDefaultSkinZip();
  // The cases fail one after the other along the way: no zip, no usable target, bad contents. The
  // test does not create the target "folder", yet the third case complains of the contents and not
  // of a missing directory, so a target is made when needed; a regular file of that name prevents
  // it.
  const struct {
    std::string zip;
    std::string dir;
    std::string reason;
  } cases[] = {
      {(rig.data / "missing.zip").string(), folder, "bundle file " + (rig.data / "missing.zip").string() + " does not exist"},
      {zip, aFile, "directory " + aFile + " does not exist"},
      {notZip, folder, "please close all applications using this directory and try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zip + " " + c.dir);
    int error = 0;
    std::string message;
    EXPECT_FALSE(GuiRepRetrieverImpl::unzipHtmlDd(c.zip, c.dir, error, message));
    EXPECT_EQ(error, Event::GUIREP_INSTALL_FAILED);
    EXPECT_EQ(message, "Could not unpack bundle file " + c.zip + " into directory " + c.dir + ": " + c.reason);
  }
}

TEST(GuiRepRetrieverTest, TheStrategyGivenElseADefaultOneThatAsksTheDescriptor) {
  auto given = std::make_shared<GuiRepUrlStrategy>();
  EXPECT_EQ(GuiRepRetriever(given).urlStrategy(), given);
  GuiRepRetriever retriever;
  const auto made = retriever.urlStrategy();
  ASSERT_NE(made, nullptr);
  // The default strategy is made once and kept: asking again gives the same object and not a
  // second one.
  EXPECT_EQ(retriever.urlStrategy(), made);
  std::string url;
  EXPECT_TRUE(made->createGuiRepUrl(url, PluginSkinDescriptor("web", "https://skins.test/skin.zip")));
  EXPECT_EQ(url, "https://skins.test/skin.zip");
}

}  // namespace
}  // namespace test
}  // namespace trelk
