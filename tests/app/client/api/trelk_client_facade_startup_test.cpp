// Covers app/client/api/trelk_client_facade.cpp and trelk_client_facade_impl.cpp: start-up in a
// home (its files, its failures), the static resources, calls outside a running engine, and a
// restart after shut-down.
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "facade_rig.h"
#include "util/topic/trelk_topic_service.h"
#include "util/trelk_singleton.h"
#include "util/version.h"

namespace trelk::test {
namespace {

namespace fs = boost::filesystem;

using StartupTest = FacadeTest;

// The second start-up returns TRELK_OK like the first, so the repeat shows in the log alone. That
// is why the capture is set up between the two calls.
TEST_F(StartupTest, LaysOutTheHomeAndASecondStartupWarns) {
  ASSERT_EQ(TRELK_OK, TrelkClientFacade::startup(home()));
  std::ostringstream version;
  version << Version();
  EXPECT_EQ(version.str(), fileText(inHome("version.txt")));
  EXPECT_TRUE(fs::is_regular_file(inHome("trelk_config.ini")));
  // The log file may appear a little after start-up has returned and is polled for; version.txt
  // and trelk_config.ini must be there at once.
  EXPECT_TRUE(
      waitUntil([&] { return fs::is_regular_file(inHome("logs/trelk-api-log.txt")); }, 2000));
  CaptureLog& log = captureUntilShutdown();
  EXPECT_EQ(TRELK_OK, TrelkClientFacade::startup(home()));
  EXPECT_TRUE(log.waitFor("Start-up called while the client runs"));
  EXPECT_EQ(TRELK_OK, TrelkClientFacade::shutdown());
  // The file log got what was logged up to the end.
  EXPECT_NE(
      std::string::npos,
      fileText(inHome("logs/trelk-api-log.txt")).find("Start-up called while the client runs"));
}

TEST_F(StartupTest, AHomeBelowARegularFileGives18AndCreatesNothing) {
  (void)writeFile((temp / "file").string(), "x");
  // A path that leads through a regular file cannot be created by any user. A folder without write
  // permission would not do here, since root could still write to it.
  EXPECT_EQ(TRELK_DATA_DIR_ERROR, TrelkClientFacade::startup((temp / "file" / "home").string()));
  std::vector<std::string> entries;
  // Lists the parent folder, where a partly made home would show up. The default-constructed
  // iterator is the end.
  for (fs::directory_iterator it(temp.path()), end; it != end; ++it)
    entries.push_back(it->path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"file"}, entries);
  EXPECT_EQ("x", fileText((temp / "file").string()));
  // The failed start left the engine off, so the call is refused for that reason and does not get
  // to install anything.
  EXPECT_EQ(TRELK_NOT_INITIALIZED, TrelkClientFacade::installDefaultStaticResources());
  // A usable home afterwards starts.
  EXPECT_EQ(TRELK_OK, TrelkClientFacade::startup(home()));
}

// Unlike the test above, the home itself is usable and the fault comes later, so the status is
// TRELK_STARTUP_FAILED and not TRELK_DATA_DIR_ERROR.
TEST_F(StartupTest, AFileSystemFaultInTheClientStartGives2) {
  // The file log cannot be made where a regular file holds its folder's name.
  fs::create_directories(home());
  (void)writeFile(inHome("logs"), "not a folder");
  EXPECT_EQ(TRELK_STARTUP_FAILED, TrelkClientFacade::startup(home()));
  EXPECT_EQ(TRELK_NOT_INITIALIZED, TrelkClientFacade::installDefaultStaticResources());
  // A start that failed midway counts as not started: there is nothing to shut down, and once the
  // obstacle is gone the same home starts without any clean-up call.
  EXPECT_EQ(TRELK_NOT_INITIALIZED, TrelkClientFacade::shutdown());
  fs::remove(inHome("logs"));
  EXPECT_EQ(TRELK_OK, TrelkClientFacade::startup(home()));
}

TEST_F(StartupTest, StaticResourcesOnlyAfterStartup) {
  const std::vector<std::string> files = {
      "roots/ca.crt",    "roots/ca-2016.crt",    "roots/cacert.pem",    "users/guest.crt",
      "users/guest.key", "users/guest-2016.crt", "users/guest-2016.key"};
  // The home is made by hand first, so that the missing roots folder below shows the refused call
  // wrote nothing, and not merely that it had no home to write to.
  fs::create_directories(home());
  EXPECT_EQ(TRELK_NOT_INITIALIZED, TrelkClientFacade::installDefaultStaticResources());
  EXPECT_FALSE(fs::exists(inHome("roots")));
  ASSERT_EQ(TRELK_OK, TrelkClientFacade::startup(home()));
  ASSERT_EQ(TRELK_OK, TrelkClientFacade::installDefaultStaticResources());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Rules out empty or cut-off files. file_size throws for a missing file, which fails the test
    // too.
    EXPECT_GT(fs::file_size(inHome(file)), 100u);
  }
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat key {};
  ASSERT_EQ(0, ::stat(inHome("users/guest-2016.key").c_str(), &key));
  // The mask drops the file type bits and keeps the permissions: a private key may be read and
  // written by its owner and by nobody else.
  EXPECT_EQ(0600u, key.st_mode & 0777u);
  // A folder that cannot be made fails the install.
  fs::remove_all(inHome("users"));
  (void)writeFile(inHome("users"), "not a folder");
  EXPECT_EQ(TRELK_FAILED, TrelkClientFacade::installDefaultStaticResources());
}

// Every call on a session, with a made-up handle.
std::vector<std::pair<const char*, std::function<int()>>> everyCall(
    TrelkClientFacade::Handle handle) {
  // Each entry pairs a name for the trace with a closure that holds its own out-parameters, so
  // every run starts from fresh ones. The handle is captured by value because the closures outlive
  // this function. Opening a session and installing the resources take no handle.
  return {
      {"openSession",
       [] {
         TrelkClientFacade::Handle h = 0;
         int event = 0;
         return TrelkClientFacade::openSession(kClient, "", event, h);
       }},
      {"closeSession", [handle] { return TrelkClientFacade::closeSession(handle); }},
      {"rpcInvoke",
       [handle] {
         std::string json;
         return TrelkClientFacade::rpcInvoke(handle, "trelk://device.example.test/get_name.json?",
                                             json);
       }},
      {"rpcSetDefaultInterface",
       [handle] {
         std::string message;
         return TrelkClientFacade::rpcSetDefaultInterface(handle, "<utrelk_queries/>", message);
       }},
      {"rpcSetInterface",
       [handle] {
         std::string message;
         return TrelkClientFacade::rpcSetInterface(handle, "h", "<utrelk_queries/>", message);
       }},
      {"fetchUrl",
       [handle] {
         std::string bytes;
         std::string mime;
         return TrelkClientFacade::fetchUrl(handle, "trelk://self/about", "", "", false, bytes,
                                            mime);
       }},
      {"installDefaultStaticResources",
       [] { return TrelkClientFacade::installDefaultStaticResources(); }},
  };
}

TEST_F(StartupTest, CallsBeforeStartupAndAfterShutdownGive3) {
  // No session has the handle 1, yet the answer is TRELK_NOT_INITIALIZED and not
  // TRELK_INVALID_HANDLE: the state of the engine is judged before the handle.
  for (const auto& call : everyCall(1)) {
    SCOPED_TRACE(call.first);
    EXPECT_EQ(TRELK_NOT_INITIALIZED, call.second());
  }
  EXPECT_EQ(TRELK_NOT_INITIALIZED, TrelkClientFacade::shutdown());
  ASSERT_EQ(TRELK_OK, TrelkClientFacade::startup(home()));
  ASSERT_EQ(TRELK_OK, TrelkClientFacade::shutdown());
  LogHandle::start();
  // The same list again after a full start and stop: a stopped engine must answer just like one
  // that was never started.
  for (const auto& call : everyCall(1)) {
    SCOPED_TRACE(call.first);
    EXPECT_EQ(TRELK_NOT_INITIALIZED, call.second());
  }
  EXPECT_EQ(TRELK_NOT_INITIALIZED, TrelkClientFacade::shutdown());
}

TEST_F(StartupTest, AfterARestartSessionsWorkAndConnectsAreRecorded) {
  inNamespace([this] {
    startEngine();
    TrelkClientFacade::Handle first = openClient();
    ASSERT_NE(0u, first);
    // The first session is still open here, so the shut-down has to end it. Its old handle is then
    // tried on the new engine, which is running and so answers about the handle itself.
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::shutdown());
    LogHandle::start();
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::startup(home()));
    // A handle of the earlier run names nothing now, and is not given out again.
    EXPECT_EQ(TRELK_INVALID_HANDLE, TrelkClientFacade::closeSession(first));
    TrelkClientFacade::Handle second = openClient();
    ASSERT_NE(0u, second);
    EXPECT_NE(first, second);
    std::string message;
    EXPECT_EQ(TRELK_OK,
              TrelkClientFacade::rpcSetDefaultInterface(
                  second,
                  "<utrelk_queries><query id=\"1\" name=\"q\"><request/><response/></query>"
                  "</utrelk_queries>",
                  message))
        << message;

    // Publishing the topic by hand takes the place of a real connect, so no device is needed. It
    // reaches the history file only if the restarted engine listens to the topic again.
    Singleton<TrelkTopicService>::accessInstance(false)->notify("topicConnectedToRemote",
                                                                "lamp.example.test");
    // The file may be written after notify has returned, hence the polling. The comparison is with
    // the whole text, so a second entry for the one notification would fail it.
    EXPECT_TRUE(waitUntil(
        [&] { return fileText(inHome("data/history.txt")) == "lamp.example.test\n"; }, 5000))
        << fileText(inHome("data/history.txt"));
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::closeSession(second));
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::shutdown());
  });
}

}  // namespace
}  // namespace trelk::test
