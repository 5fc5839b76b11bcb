/*
 * Runs the manager's lookups and its background refresher thread against an nginx server inside a
 * private network namespace. Each fixture test passes its body to inLab, which builds the
 * directories, the server and a served bundle, and tears them down again after the body. Within a
 * body, makeManager creates the session and its manager, get() performs a lookup, and the access
 * log and captured log show what the refresher then did. Time comes from a clock the tests advance
 * by hand, so cache timeouts pass without sleeping, and steps are synchronised by waiting for log
 * lines or request counts. The last test needs neither server nor manager and loads an unpacked
 * bundle directly.
 */
#include "app/client/impl/magic/utrelk/html_dd_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <json/value.h>

#include "app/client/impl/guirep/bundle_install_history.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"
#include "base/concurrent_queue_perfdata.h"
#include "base/configuration.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/driver_bundle.h"
#include "support/file_text.h"
#include "support/free_port.h"
#include "support/https_test_server.h"
#include "support/network_namespace.h"
#include "support/run_program.h"
#include "support/server_process.h"
#include "support/source_dir.h"
#include "support/thread_registry.h"  // waitUntil
#include "support/webui_rig.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

namespace fs = boost::filesystem;

constexpr int64_t kStartSeconds = 1700000000;
const char kUrl[] = "trelk://h/get_name";
// Also the name under which the refresher's queue appears in the queue dump, which is how the
// queue length test finds it.
const char kManagerName[] = "HtmlDDManager-under-test";
const char kNoConnection[] =
    "No cached connection for h - any HTML DD override directive from device has been lost and default HTML DD will "
    "be used";
// Logged by a background check that decides not to download. Tests wait for the nth occurrence to
// know that the nth check has got that far before they change the clock or the files.
const char kTooEarly[] = "too little time passed since previous download";

// A connection cache whose lookups from threads other than the test's wait at a gate.
class GatedConnections : public UTrelkConnectionManager {
 public:
  // The test's own thread passes straight through, so a foreground lookup cannot block on a gate
  // that the same thread has to open. Other threads announce themselves under the mutex before
  // waiting, so waitEntered() cannot miss them even if it is called later. The wait ends after ten
  // seconds even if nobody opens the gate, which keeps a failed test from hanging. The lock is
  // released before the base class lookup runs.
  std::shared_ptr<UTrelkConnectionWrapperInterface> getConnection(const std::string& host) override {
    if (std::this_thread::get_id() != owner_) {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }
    return UTrelkConnectionManager::getConnection(host);
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Taken at construction, so the object must be created on the thread that runs the test body.
  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are latches that are never reset: once the gate is open, later lookups go through
  // without waiting.
  bool entered_ = false;
  bool open_ = false;
};

// A connection cache that throws at the first lookup from a thread other than the test's.
class ThrowingConnections : public UTrelkConnectionManager {
 public:
  std::shared_ptr<UTrelkConnectionWrapperInterface> getConnection(const std::string& host) override {
    // The thread test comes first, so lookups by the test's thread do not use up the one
    // exception. exchange() returns the previous value: the first foreign lookup sees false and
    // throws, the second sees true and goes on to the real cache.
    if (std::this_thread::get_id() != owner_ && !thrown_.exchange(true)) throw std::runtime_error("cache broken");
    return UTrelkConnectionManager::getConnection(host);
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<bool> thrown_{false};
};

// Every test body runs in its own namespace: nginx serves the bundle as /html_dd on h's port 80
// (198.18.0.1); 198.18.0.2 is free for a second server. Installs go through a history on the
// test's clock.
class HtmlDDManagerTest : public ::testing::Test {
 protected:
  // An ASSERT that fails inside a body returns from that body's lambda only, so the teardown after
  // body() still runs.
  void inLab(const std::function<void()>& body) {
    NetworkNamespaceOptions options;
    options.veths.push_back({"veth0", "198.18.0.1/24", "veth1", "198.18.0.2/24", true});
    options.hosts.push_back({"h", {"198.18.0.1"}});
    options.hosts.push_back({"slow", {"198.18.0.2"}});
    runInNetworkNamespace(options, [&] {
      (void)Log::enableEnum(Log::INSTALLER, LogMask::ALL, __FILE__, __LINE__);
      rig = std::make_unique<WebUiRig>(WebUiRig::Skins::kNone);
      server = std::make_unique<HttpsTestServer>((rig->resources / "nginx").string());
      server->alsoListenHttp("198.18.0.1:80");
      makeDriverBundle(rig->resources / "work", served(), {"get_name", "a/b"});
      body();
      // The session goes first, while the server and the directories still exist, because ending
      // the manager can mean waiting for a download in progress.
      session.reset();
      server.reset();
      rig.reset();
    });
  }

  // The bundle is a zip file stored without an extension directly under the document root, so a
  // GET of /html_dd returns it.
  std::string served() const { return server->docRoot() + "/html_dd"; }
  fs::path bundleDir(const std::string& host = "h") const { return rig->data / "html_dd" / host; }
  std::string defaultBundle() const {
    return (rig->resources / "skins/trelk/default_html_dd.zip").string();
  }
  // The query from_default is not in the served bundle, so a test can tell from the query models
  // which of the two was installed.
  void provideDefaultBundle() {
    fs::create_directories(rig->resources / "skins/trelk");
    makeDriverBundle(rig->resources / "default-work", defaultBundle(), {"get_name", "from_default"});
  }
  bool startServer() {
    if (server->start()) return true;
    ADD_FAILURE() << server->errorLog();
    return false;
  }

  // The session under test with its manager, made on the session's own pointer.
  std::shared_ptr<HtmlDDManager> makeManager(std::shared_ptr<UTrelkConnectionManager> connections =
                                                 std::make_shared<UTrelkConnectionManager>()) {
    // The session must exist before the manager, which is constructed with it, and gets its
    // connections first so that they are in place when the manager starts. The session then holds
    // the manager, so session.reset() is how tests end both. A second call replaces the earlier
    // session.
    session = std::make_shared<TestSession>();
    session->setUTrelkConnectionManager(connections);
    session->setHtmlDDManager(std::make_shared<HtmlDDManager>(kManagerName, session, history));
    return session->htmlDDManager();
  }
  void setConnection(const std::string& version, const std::string& url) {
    // Needs a session, so makeManager() has to come first.
    session->utrelkConnectionManager()->addConnection("h", std::make_shared<FakeDeviceConnection>(version, url));
  }

  struct Got {
    HtmlDeviceDriverPtr driver;
    int error = 0;
    std::string message;
  };
  Got get(const std::string& url = kUrl) {
    Got got;
    got.driver = session->htmlDDManager()->getHtmlDeviceDriver(url, got.error, got.message);
    return got;
  }

  // GETs of the bundle nginx logged whose request line contains `part`, once there are `n`.
  size_t gets(size_t n, const std::string& part = "GET /html_dd?lang=") const {
    const auto count = [&] { return server->accessLogCount(part); };
    (void)waitUntil([&] { return count() >= n; }, 5000);
    // Returns the real count rather than n, so a comparison with n fails both when a request is
    // missing after five seconds and when there are already too many.
    return count();
  }
  std::string logText() {
    std::string text;
    for (const auto& line : log->lines()) text += line.text + "\n";
    return text;
  }
  void setConfig(const std::string& item) { ASSERT_TRUE(Configuration::instance->updateItem(1, item)); }
  void advance(int64_t seconds) { now += seconds; }

  // Declared first and therefore destroyed last, so it can still capture what a session logs while
  // it ends.
  ScopedCaptureLog log;
  // Atomic because advance() runs on the test's thread while a check on the refresher's thread may
  // be reading the clock.
  std::atomic<int64_t> now{kStartSeconds};
  BundleInstallHistory history{[this] { return now.load(); }};
  std::unique_ptr<WebUiRig> rig;
  std::unique_ptr<HttpsTestServer> server;
  std::shared_ptr<TestSession> session;
};

TEST_F(HtmlDDManagerTest, FirstCallInstallsLaterCallsUseTheCacheAndAlwaysGetsAtEveryCheck) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    makeManager();
    Got first = get();
    ASSERT_TRUE(first.driver) << first.error << " " << first.message << logText() << server->accessLog();
    EXPECT_TRUE(log->waitFor(kNoConnection));
    EXPECT_EQ(gets(1), 1u);
    // The value is followed directly by the protocol, so this matches only an empty hardware
    // version, which is what a host without a cached connection yields.
    EXPECT_EQ(gets(1, "&hwVersion= HTTP/1.1\""), 1u);
    EXPECT_TRUE(fs::exists(bundleDir() / "trelk/utrelk_queries.xml"));
    EXPECT_TRUE(fs::exists(bundleDir() / "html_device_driver.zip"));
    int error = 0;
    EXPECT_TRUE(first.driver->getQueryModel("get_name", error));
    EXPECT_EQ(first.driver->getStaticDir(), (bundleDir() / "static").string());
    // The check the first call queued finds the bundle installed too recently.
    ASSERT_TRUE(log->waitForCount(kTooEarly, 1));

    const Got second = get();
    // Comparing pointers shows that the cached object itself came back, not an equal one loaded
    // again.
    EXPECT_EQ(second.driver, first.driver);
    ASSERT_TRUE(log->waitForCount(kTooEarly, 2));
    EXPECT_EQ(gets(1), 1u);

    setConfig("deviceDriverInstallation=always");
    // Each pass still returns the cached driver, while the check it queues adds one GET: two in
    // total after the first pass, three after the second. Waiting for the GET before the next
    // lookup matters, since a driver still waiting in the queue is not queued again.
    for (size_t expected = 2; expected <= 3; ++expected) {
      EXPECT_EQ(get().driver, first.driver);
      EXPECT_EQ(gets(expected), expected);
    }
  });
}

TEST_F(HtmlDDManagerTest, DeviceUrlsInLogLinesHaveTheSessionKeyMasked) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    makeManager();
    const std::string url = std::string(kUrl) + "?session_key=secret-key-9&x=1";
    ASSERT_TRUE(get(url).driver) << logText();
    // The first lookup installs the bundle; this second one is a cache hit and produces the line
    // that prints the URL.
    ASSERT_TRUE(get(url).driver);
    EXPECT_TRUE(log->waitFor("Using cached html dd for trelk://h/get_name?session_key=****&x=1"));
    EXPECT_EQ(logText().find("secret-key-9"), std::string::npos) << logText();
  });
}

TEST_F(HtmlDDManagerTest, OnlyAutomaticAndAlwaysStartTheRefresher) {
  inLab([this] {
    const struct {
      const char* mode;
      size_t threads;
    } cases[] = {{"automatic", 1}, {"always", 1}, {"never", 0}, {"force-default", 0}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode);
      setConfig(std::string("deviceDriverInstallation=") + c.mode);
      // Drops the lines of the previous mode, which would otherwise satisfy or spoil the check
      // below.
      log->clear();
      const size_t before = processThreadCount();
      makeManager();
      EXPECT_EQ(processThreadCount(), before + c.threads);
      // Two of the modes expect the line to be absent, so pending output has to arrive first;
      // otherwise a late line would look like a missing one.
      ASSERT_TRUE(log->flush());
      EXPECT_EQ(log->hasNow("Background check for HTML DD updates disabled as per configuration"),
                c.threads == 0);
      session.reset();
      EXPECT_TRUE(waitUntil([&] { return processThreadCount() == before; }, 5000));
    }
  });
}

TEST_F(HtmlDDManagerTest, NeverUsesAnInstalledBundleAndInstallsNone) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    setConfig("deviceDriverInstallation=never");
    makeManager();
    const Got missing = get();
    EXPECT_FALSE(missing.driver);
    EXPECT_EQ(missing.error, Event::GUIREP_BAD_STRUCTURE);
    fs::create_directories(bundleDir());
    // Unpacks the bundle by hand, bypassing the installer. The lookup that follows succeeds on the
    // same manager, so the earlier failure was not remembered.
    ASSERT_EQ(runProgram({"unzip", "-q", served(), "-d", bundleDir().string()}), 0);
    const Got installed = get();
    ASSERT_TRUE(installed.driver) << installed.error;
    int error = 0;
    EXPECT_TRUE(installed.driver->getQueryModel("a/b", error));
    EXPECT_EQ(server->accessLogCount("GET /html_dd"), 0u);
  });
}

TEST_F(HtmlDDManagerTest, ForceDefaultInstallsTheDefaultBundleOrNothing) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    setConfig("deviceDriverInstallation=force-default");
    makeManager();
    const Got none = get();
    EXPECT_FALSE(none.driver);
    EXPECT_TRUE(log->waitFor("Force default config option set but no default html dd bundle found for " +
                              std::string(kUrl)));

    // The bundle appears only after a lookup has failed, so this also shows that the manager looks
    // for it again on a later call.
    provideDefaultBundle();
    const Got got = get();
    ASSERT_TRUE(got.driver) << got.error << " " << got.message;
    EXPECT_EQ(got.driver->descriptor()->htmlddUrlOverride(), "file://" + defaultBundle());
    int error = 0;
    EXPECT_TRUE(got.driver->getQueryModel("from_default", error));
    EXPECT_EQ(server->accessLogCount("GET /html_dd"), 0u);
  });
}

TEST_F(HtmlDDManagerTest, ARemovedInterfaceDefinitionIsInstalledAgain) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    setConfig("htmlDeviceDriverCacheTimeout=1");
    makeManager();
    const Got first = get();
    ASSERT_TRUE(first.driver);
    // The first check must be over before the clock moves. If it ran after the advance, it could
    // download by itself and upset the request count below.
    ASSERT_TRUE(log->waitForCount(kTooEarly, 1));
    // Two seconds since the install exceed the timeout of one, so the bundle's age no longer
    // stands in the way of a download.
    advance(2);
    fs::remove(bundleDir() / "trelk/utrelk_queries.xml");
    const Got again = get();
    ASSERT_TRUE(again.driver) << again.error;
    EXPECT_NE(again.driver, first.driver);
    EXPECT_TRUE(log->waitFor("Cached HTML dd was removed for host h"));
    EXPECT_EQ(gets(2), 2u);
    EXPECT_TRUE(fs::exists(bundleDir() / "trelk/utrelk_queries.xml"));
  });
}

TEST_F(HtmlDDManagerTest, AMalformedManifestCachesNothing) {
  inLab([this] {
    // Overwrites the good bundle that inLab put at the same path with one whose manifest is cut
    // off in the middle of the JSON.
    makeDriverBundle(rig->resources / "work", served(), {"get_name"}, "{\"manifest_version\": ");
    ASSERT_TRUE(startServer());
    makeManager();
    for (size_t call = 1; call <= 2; ++call) {
      SCOPED_TRACE(call);
      const Got got = get();
      EXPECT_FALSE(got.driver);
      EXPECT_EQ(got.error, Event::MANIFEST_PARSE_ERROR);
      // Nothing cached: each call makes its descriptor again.
      EXPECT_TRUE(log->waitForCount(kNoConnection, call));
    }
  });
}

TEST_F(HtmlDDManagerTest, TheDefaultStandsInWhileTheServerIsDownThenTheDevicesValuesCount) {
  inLab([this] {
    provideDefaultBundle();
    setConfig("htmlDeviceDriverCacheTimeout=1");
    // The server has not been started yet, so the first lookup cannot download and has to fall
    // back to the default bundle.
    makeManager();
    const Got fallback = get();
    ASSERT_TRUE(fallback.driver) << fallback.error << " " << fallback.message;
    EXPECT_TRUE(log->waitFor("Attempt to install fallback html dd before giving up"));
    EXPECT_EQ(fallback.driver->descriptor()->htmlddUrlOverride(), "file://" + defaultBundle());
    // The first check finds the device's plain values against the default's override, too early.
    ASSERT_TRUE(log->waitForCount(kTooEarly, 1));

    ASSERT_TRUE(startServer());
    setConnection("2", "");
    advance(2);
    log->clear();
    // The hit still returns the fallback; the device's new version is dealt with afterwards by the
    // check this hit queues.
    EXPECT_EQ(get().driver, fallback.driver);
    std::string downloadUrl;
    // Builds the expected URL from the same version and empty override that setConnection()
    // supplied, so the test does not spell out its format.
    ASSERT_TRUE(HtmlDeviceDriverDescriptor::createForUrlWithOverride(kUrl, "2", "")->createDownloadUrl(downloadUrl));
    EXPECT_TRUE(log->waitFor("HTML DD meta data changed for " + std::string(kUrl) + ", old = [], new = [2, " +
                             downloadUrl + "]"));
    EXPECT_EQ(gets(1, "&hwVersion=2 HTTP/1.1\""), 1u);
  });
}

TEST_F(HtmlDDManagerTest, ANewBundleOnTheServerReplacesTheCachedDriver) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    setConfig("htmlDeviceDriverCacheTimeout=1");
    makeManager();
    const Got first = get();
    ASSERT_TRUE(first.driver);
    ASSERT_TRUE(log->waitForCount(kTooEarly, 1));
    // Both the content and the zip time differ from the installed bundle, and the query "added"
    // marks the new one.
    makeDriverBundle(rig->resources / "work", served(), {"get_name", "a/b", "added"}, "", kDriverZipTime + 100);
    advance(2);
    EXPECT_EQ(get().driver, first.driver);
    EXPECT_EQ(gets(2), 2u);
    int error = 0;
    // The GET is logged before the refresher has installed the bundle and swapped the driver, so
    // the lookup is repeated until the new query shows up.
    EXPECT_TRUE(waitUntil(
        [&] {
          const Got got = get();
          return got.driver && got.driver->getQueryModel("added", error);
        },
        5000));
    EXPECT_TRUE(log->waitFor("Updated cached version of HTML DD for h to "));
    // The replaced driver keeps the models it loaded, so a caller still holding it sees no change.
    EXPECT_FALSE(first.driver->getQueryModel("added", error));
  });
}

TEST_F(HtmlDDManagerTest, TwoFirstCallsAtOnceMakeOneGetAndAnIntactBundle) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    makeManager();
    std::atomic<int> found{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&] {
        if (get().driver) ++found;
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(found, 2);
    // One caller's install has to serve both: a second, independent install would show up as a
    // second GET.
    EXPECT_EQ(gets(1), 1u);
    const fs::path reference = rig->resources / "reference";
    ASSERT_EQ(runProgram({"unzip", "-q", served(), "-d", reference.string()}), 0);
    fs::copy_file(served(), reference / "html_device_driver.zip");
    // The checksum file is copied from the installed directory itself, so the diff below does not
    // verify its content. The copy does fail if the file is missing, and the remaining files are
    // compared with a fresh unpacking of the served zip.
    fs::copy_file(bundleDir() / "html_device_driver.zip.md5", reference / "html_device_driver.zip.md5");
    EXPECT_EQ(runProgram({"diff", "-r", reference.string(), bundleDir().string()}), 0);
  });
}

// The directory that holds drip_server.py.
std::string here() { return test::testSourcePath("app/client/impl/magic/utrelk"); }

// The refresher busy with a slow download: hits queue the waiting driver once, and the
// manager's end waits for the download.
TEST_F(HtmlDDManagerTest, HitsQueueADriverOnceAndDestructionWaitsForTheDownload) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    setConfig("deviceDriverInstallation=always");
    const std::string drips = (rig->resources / "drip.log").string();
    const std::string gate = (rig->resources / "gate").string();
    writeFile(gate + "-1", "");  // the first call's download goes through; the check's waits
    ServerProcess drip;
    ASSERT_TRUE(drip.start({"python3", here() + "/drip_server.py", "198.18.0.2", "80", served(), drips, gate},
                           (rig->resources / "drip.out").string()));
    // Counts the downloads begun, one "start " entry in the drip server's log for each.
    const auto starts = [&] {
      const std::string text = fileText(drips);
      size_t n = 0;
      for (size_t at = text.find("start "); at != std::string::npos; at = text.find("start ", at + 1)) ++n;
      return n;
    };
    ASSERT_TRUE(waitUntil([] { return acceptsTcp("198.18.0.2", 80); }, 5000));
    // Taken before the manager exists, so that an equal count at the end shows its thread is gone.
    // The drip server is a separate process and does not count.
    const size_t before = processThreadCount();
    makeManager();
    ASSERT_TRUE(get("trelk://slow/get_name").driver);
    // The first call's queued check downloads again ("always"), held at its gate.
    ASSERT_TRUE(waitUntil([&] { return starts() == 2; }, 10000)) << fileText(drips) << logText();
    // The first of these lookups installs the bundle for h and the other 1000 hit the cache, all
    // while the refresher is stuck on the other host. If every lookup queued the driver, the size
    // below would be near 1001 instead of 1.
    for (int i = 0; i < 1001; ++i) ASSERT_TRUE(get().driver);
    Json::Value entry;
    for (const Json::Value& queue : ConcurrentQueuePrintCacheDumpAsJson()) {
      if (queue["name"].asString() == kManagerName) entry = queue;
    }
    // If no queue has the manager's name, entry stays null and its size reads as 0, so the
    // comparison fails instead of crashing.
    EXPECT_EQ(entry["size"].asUInt(), 1u) << entry.toStyledString();
    const size_t unchanged = log->count("is not different than already installed bundle");
    // The download ends only once the manager's end has begun.
    std::atomic<bool> opened{false};
    // A separate thread is needed because session.reset() blocks this one until the download ends.
    // The flag is set before the gate file is written, so a destructor that really waits cannot
    // return while the flag is still false.
    std::thread opener([&] {
      EXPECT_TRUE(log->waitFor("+HtmlDDManager dtor"));
      opened = true;
      writeFile(gate + "-2", "");
    });
    session.reset();
    // Read before the join, after which the flag would be true whether or not the destructor had
    // waited.
    const bool openedBeforeTheEnd = opened.load();
    opener.join();
    // The manager's end waited for the download, which the installer then found unchanged.
    EXPECT_TRUE(openedBeforeTheEnd);
    EXPECT_TRUE(log->waitForCount("is not different than already installed bundle", unchanged + 1));
    EXPECT_EQ(processThreadCount(), before);
    drip.stop();
  });
}

TEST_F(HtmlDDManagerTest, ASessionWhoseLastReferenceTheRefresherDropsEnds) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    auto connections = std::make_shared<GatedConnections>();
    const size_t before = processThreadCount();
    makeManager(connections);
    ASSERT_TRUE(get().driver);
    // The refresher's check now holds the session while it asks the gate.
    ASSERT_TRUE(connections->waitEntered());
    GatedConnections* gate = connections.get();  // lives with the session, which the refresher holds
    std::weak_ptr<TestSession> weak = session;
    // With the test's references to the session and the connections gone, only the refresher's
    // check keeps the session alive, which the weak pointer confirms.
    session.reset();
    connections.reset();
    EXPECT_FALSE(weak.expired());
    const auto started = std::chrono::steady_clock::now();
    // The refresher now finishes its check and drops the last reference, so the session and the
    // manager end on the refresher's own thread. A thread cannot join itself, so the thread count
    // returning to its old value is the sign that it still finished properly.
    gate->open();
    EXPECT_TRUE(waitUntil([&] { return weak.expired() && processThreadCount() == before; }, 5000));
    // Well below the gate's own limit of ten seconds, so it was open() that released the refresher
    // and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(log->waitFor("+HtmlDDManager dtor"));
  });
}

TEST_F(HtmlDDManagerTest, AnExceptionEndsOneCheckAndTheRefresherGoesOn) {
  inLab([this] {
    ASSERT_TRUE(startServer());
    makeManager(std::make_shared<ThrowingConnections>());
    const Got first = get();
    ASSERT_TRUE(first.driver);
    EXPECT_TRUE(log->waitFor("HTML DD check for " + std::string(kUrl) + " failed: cache broken"));
    // This hit queues a second check. Its "too little time" line shows that the thread survived
    // the exception, since the first check failed with "cache broken" instead.
    EXPECT_EQ(get().driver, first.driver);
    EXPECT_TRUE(log->waitForCount(kTooEarly, 1));
  });
}

TEST(HtmlDeviceDriverTest, QueryModelsByUrlAndTheDefaultManifest) {
  ScopedCaptureLog log;
  WebUiRig rig(WebUiRig::Skins::kNone);
  const std::string zip = (rig.resources / "bundle.zip").string();
  makeDriverBundle(rig.resources / "work", zip, {"get_name", "a/b"});
  fs::create_directories(rig.data / "html_dd/h");
  // Unpacked where a driver for host h looks for its files, so reload() works without any install.
  ASSERT_EQ(runProgram({"unzip", "-q", zip, "-d", (rig.data / "html_dd/h").string()}), 0);
  HtmlDeviceDriver driver(HtmlDeviceDriverDescriptor::createForUrl(kUrl, ""));
  int error = 0;
  std::string message;
  ASSERT_TRUE(driver.reload(error, message)) << error << " " << message;
  // The bundle was made without manifest text, and loading still succeeds with these values.
  EXPECT_EQ(driver.getManifest()->manifest_version, 0);
  EXPECT_FALSE(driver.getManifest()->require_session_key);
  // An unknown name and a bad URL both give no model but differ in the error: a URL that names a
  // query the bundle lacks leaves it at 0, while one with no name after the host sets INVALID_URL.
  const struct {
    const char* url;
    const char* name;  // null: no model
    int error;
  } cases[] = {
      {"trelk://h/a/b", "a/b", 0},
      {"trelk://h/get_name?x=1", "get_name", 0},
      {"trelk://h/unknown", nullptr, 0},
      {"trelk://h", nullptr, Event::INVALID_URL},
      {"trelk://h/", nullptr, Event::INVALID_URL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case, because a lookup that sets no error would otherwise show the code of
    // the case before.
    error = 0;
    const QueryModelPtr model = driver.getQueryModelFromUrl(c.url, error);
    EXPECT_EQ(error, c.error);
    if (c.name) {
      ASSERT_TRUE(model);
      EXPECT_EQ(model->name, c.name);
    } else {
      EXPECT_FALSE(model);
    }
  }
  EXPECT_FALSE(driver.getQueryModel("unknown", error));

  // A missing interface definition fails without an error code.
  fs::remove(rig.data / "html_dd/h/trelk/utrelk_queries.xml");
  // A new object, so that the failure is that of a first load and owes nothing to the models the
  // other driver already holds.
  HtmlDeviceDriver missing(HtmlDeviceDriverDescriptor::createForUrl(kUrl, ""));
  error = 0;
  EXPECT_FALSE(missing.reload(error, message));
  // A caller therefore has to test the return value of reload(); the error code alone does not
  // reveal this failure.
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(log->waitFor("Could not read XML model file: " + (rig.data / "html_dd/h/trelk/utrelk_queries.xml").string()));
}

}  // namespace
}  // namespace test
}  // namespace trelk
