#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "base/environment.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace fs = boost::filesystem;

namespace trelk {
namespace {

// The file written into a fresh directory: every modifiable key at its default, in key order.
const std::string kGolden =
    R"golden(#---------------------------------------------------------------
# Lines starting with '#' are treated as comments.
# The last '#' and the rest of the keyValue is treated as a comment.
#
# WARNING:
#   - This file is read and then overwritten by the program.
#   - Values defined by you will be retained in the file
#     only if the value is still in use.
#   - When relevant, the default value is added as a comment.
#
# ADVICE: Changing values from default to special value
#   - Write the new value after '='.
#   - Remove the '#' in front of the keyValue.

# This configuration file was written by program version 4.3.0+24671
#---------------------------------------------------------------
#stunServerDNS=stun.example.net
#stunServer=192.0.2.1
#stunMethod=0
#logSetting=*.info
#logfileMaxSize=10000
#logfileMaxCount=5
#logfileMaxAge=3
## logfileMaxAge values: 0:none   1:year   2:month  3:day    4:hour
##                       5:10-min 6:minute 7:10-sec 8:second
## is overriden by a nonzero logfileMaxSize
#logUnbuffered=0
#syslogHost=
#syslogPort=514
#syslogFacility=16
#disableDiscUsage=0
#enablePrivateMode=0
#useSingleSignOn=1
#exitOnBoostAssertFail=1
#portalUrlScheme=https://
#urlUserRegister=/service/register
#urlSignup=/service/signup
#urlUserLogin=/user/login
#urlReset=/reset/
#urlPortalSignup=/signup
#urlDeviceRegister=/service/device
#urlPortalDomain=example.net
#urlPortalHostName=portal
#urlSupport=service/support/submit
#htmlDeviceDriverCacheTimeout=60
#httpSocketServicePort=5580
#httpSocketRevProxyPort=80
#allowBatchHttpDatagrams=1
#forceGuiRepHost=
#deviceDriverInstallation=automatic
## deviceDriverInstallation values: automatic (default), always, never, force-default
#forceFramingStream=0
#streamDefaultWindowSize=1000
#streamDefaultPacketSize=1400
#streamDefaultMaxRetrans=12
#streamDefaultTimeoutMsec=1000
#streamMaxRetransmissionTime=16000
#streamMinRetrans=6
#streamAckThrottleTime=10
#streamAckThrottleThreshold=2
#syncAclWithPortal=1
#lazyForwardConnect=0
#singleThreadedTargetService=0
#eCosWebServerCompatMode=0
#aclDir=acl
#aclFile=acl.txt
#fallbackHomeDir=C:
#installTokenFile=token.txt
#installTempDir=install_files
#skinBundleDirOverride=
#magicTemplateDir=./templates
#queryModelDir=schemas
#mimeTypesDir=configuration
#skinsDir=skins
#magicImageDir=./images
#urlScheme=trelk
#useSessionKey=0
#controllerHostName=controller
#primaryConnectTimeout=3000
#serviceRetryInterval=10
#gcSweepInterval=10
#skipProxyVerification=0
#lowMemConfig=0
#piggybackPort=0
#controllerPort=5566
#controllerUDPPorts=5566
#controllerWSPort=5573
#gatewayWSPort=5574
#gatewayPort=5568
#uDevicePort=5570
#probeServicePort=5571
#gspPort=5572
#discoveryPort=0
#disableReachabilityProbe=0
#disableLocalLegacyConnection=0
#disableLocalMicroConnection=0
#disableLocalDiscovery=0
#disableUDPHandshake=0
#disableWebsocketHandshake=0
#disableDirectConnection=0
#disableFallback=0
#disableTcpFallback=0
#disableWebsocketFallback=0
#websocketHandshakePort=80
#websocketHandshakeProtocol=ws
#websocketHandshakeDelay=0
#websocketHandshakePath=/handshake
#websocketGatewayPath=/gateway
#enableWebsocketStdoutLogging=0
#clientPeerWorkers=8
#serverPeerWorkers=8
#serverPeerFreeWorkers=1
#serverPeerFbWorkers=8
#controllerWorkers=8
#controllerGwWorkers=10
#ioServiceSingletonWorkers=8
#connectionEventLoops=0
#maxAutomataIdleTime=30000
#automataCleanUpInterval=10000
#gatewayCleanUpAge=20000
#microKeepAliveInterval=5000
#microKeepAliveTimeOut=13000
#UDTkeepAliveInterval=5000
#UDTkeepAliveTimeOut=13000
#maxProxyIdleTime=330
#maxQuarantinedProxyIdleTime=30
#rendezvousTimeout=5000
#socketsForSymNatTraversal=200
#clientProxyFallbackOverride=0
## clientProxyFallbackOverride values: 0: no override, >0: force http proxy, <0: disable http proxy
#fallbackTcpNoDelay=1
#deviceProbeName=probe.example.net
#debugUseUniqueProxyPerReq=0
#timeoutUDPProbe=8000
#timeoutCPInitialAdd=2500
#timeoutCP=500
#maxRetransCP=4
#timeoutSP=500
#maxRetransSP=6
#keepAliveSP=10000
#enableTcpRelayKeepAlive=1
#attachRetry=10000
#timeoutFBestablishment=10000
#maxConnectTimeCP=20000
#localDiscoveryInterval=100
#localDiscoveryTimeout=2000
#localDiscoveryMaxRetries=5
#timeoutLocalMicroComplete=600
#timeoutLocalMicroXmit=200
#timeoutRemoteMicroComplete=5000
#timeoutRemoteMicroXmit=1000
#protocolInitiatorVersion=0
#protocolResponderVersion=0
## protocolInitiatorVersion: use 0 to get the default (2)
## protocolResponderVersion: use 0 to accept versions in [2-2]
#disableHandshakeCrypto=0
#gspMasterSecretKeyFile=
#gspMasterSecretKey=
#gspUseNullKey=0
#networkDelay=100
#cryptoProcessDelay=200
#cleanupOnUpgrade=1
#aliveLogPeriod=0
#udpStatisticsHost=127.0.0.1
#udpStatisticsPort=5583
#statisticsPushInterval=60000
#clientWebServicePort=0
#---------------------------------------------------------------
)golden";

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Makes a file impossible to open for writing while it lives: read-only for a plain user,
// immutable for one whom file modes do not stop.
class ScopedUnwritable {
 public:
  explicit ScopedUnwritable(const std::string& path) : path_(path) {
    ::chmod(path.c_str(), 0444);
    if (::access(path.c_str(), W_OK) != 0) {
      ok_ = true;
      return;
    }
    immutable_ = setImmutable(true);
    ok_ = immutable_ && ::access(path.c_str(), W_OK) != 0;
  }
  ~ScopedUnwritable() {
    if (immutable_) setImmutable(false);
    ::chmod(path_.c_str(), 0644);
  }
  ScopedUnwritable(const ScopedUnwritable&) = delete;
  ScopedUnwritable& operator=(const ScopedUnwritable&) = delete;
  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  bool immutable_ = false;
  bool ok_ = false;
};

// Each test starts from a configuration with every key at its default.
class ConfigurationFileTest : public ::testing::Test {
 protected:
  ConfigurationFileTest() : path(test::inDir(tmp, "trelk_config.ini")) { fresh(); }
  ~ConfigurationFileTest() override { fresh(); }

  static void fresh() {
    Configuration::forceDelete();
    Configuration::instance = new Configuration();
  }
  Configuration& config() { return *Configuration::instance; }
  bool read() { return config().readConfigFile(tmp.str(), true, ""); }
  // Writes `text` as the configuration file and reads it.
  bool read(const std::string& text) {
    test::writeFile(path, text);
    return read();
  }
  // Everything logged before it has reached the capture once this returns true.
  bool logSettled() {
    // A marker of its own each time: an earlier one may still be among the lines.
    static int calls = 0;
    const std::string marker = "-- settled " + std::to_string(++calls) + " --";
    TLOG_M(LOG, LogMask::ERR) << marker;
    return cap->waitFor(marker);
  }

  test::ScopedCaptureLog cap;
  test::TempDir tmp;
  const std::string path;
};

TEST_F(ConfigurationFileTest, FreshDirectoryGetsTheGoldenFile) {
  ASSERT_TRUE(read());
  EXPECT_EQ(test::fileText(path), kGolden);
  EXPECT_TRUE(cap->waitFor("The configuration file: " + path + " doesn't exist"));
  EXPECT_TRUE(cap->waitFor("Creating new configuration file: " + path));
  EXPECT_TRUE(Configuration::valid());
  EXPECT_TRUE(Configuration::readFromFile());
}

TEST_F(ConfigurationFileTest, GoldenLayout) {
  // The parts of the layout that the golden text must show, counted independently of it.
  std::istringstream lines(kGolden);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  const std::string rule = "#" + std::string(63, '-');
  ASSERT_GE(all.size(), 17u);
  EXPECT_EQ(all.front(), rule);
  EXPECT_EQ(all[14], "# This configuration file was written by program version 4.3.0+24671");
  EXPECT_EQ(all[15], rule);
  EXPECT_EQ(all.back(), rule);
  // Key lines name keys in item order, one line per modifiable key.
  int previous = -1;
  size_t keys = 0;
  for (size_t i = 16; i + 1 < all.size(); ++i) {
    if (all[i].compare(0, 2, "##") == 0) continue;  // a key's comment
    const size_t eq = all[i].find('=');
    ASSERT_NE(eq, std::string::npos) << all[i];
    const int index = ConfigurationImpl::keyIndex(all[i].substr(1, eq - 1));
    EXPECT_GT(index, previous) << all[i];
    previous = index;
    ++keys;
  }
  EXPECT_EQ(keys, 144u);
}

TEST_F(ConfigurationFileTest, UnchangedFileIsNotRewritten) {
  ASSERT_TRUE(read());
  const ino_t first = inodeOf(path);
  ASSERT_TRUE(read());
  EXPECT_EQ(inodeOf(path), first);
  EXPECT_EQ(test::fileText(path), kGolden);
  ASSERT_TRUE(logSettled());
  EXPECT_EQ(cap->count("Creating new configuration file: "), 1u);
  EXPECT_TRUE(cap->waitFor("Configuration: \"" + fs::canonical(path).string() + "\""));
}

TEST_F(ConfigurationFileTest, LineRules) {
  struct Case {
    const char* file;
    int expectedTimeoutCP;
    const char* message;  // logged at error level; null: none expected
  } cases[] = {
      {"timeoutCP=800\n", 800, nullptr},
      {"timeoutCP   =   800\n", 800, nullptr},
      {"   timeoutCP=800   # until the link is faster\n", 800, nullptr},
      {"#timeoutCP=800\n", 500, nullptr},
      {"TimeoutCP=800\n", 500, "Line/item 1: Key TimeoutCP is invalid"},
      {"\n\nminimumPasswordLength=8\n", 500,
       "Line/item 3: Key minimumPasswordLength is NOT modifyable"},
      {"timeoutCP=8 00\n", 500, "Line/item 1: Key timeoutCP has an invalid value '8 00'"},
      {"# comment\ntimeoutCP\n", 500, "No '=' found in keyValue/item 2"},
      // Saved by another editor: the carriage return belongs to the line end, a byte-order mark
      // to no line.
      {"timeoutCP=800\r\n", 800, nullptr},
      {"\xEF\xBB\xBFtimeoutCP=800\n", 800, nullptr},
      {"\xEF\xBB\xBF\r\ntimeoutCP=800\r\n", 800, nullptr},
      {"timeoutCP=800\r\r\n", 500, "Line/item 1: Key timeoutCP has an invalid value '800\r'"},
      {"timeoutCP=600\ntimeoutCP=bad\ntimeoutCP=700\n", 700,
       "Line/item 2: Key timeoutCP has an invalid value 'bad'"},
  };
  for (const Case& c : cases) {
    fresh();
    cap->clear();
    ASSERT_TRUE(read(c.file));
    EXPECT_EQ(config().timeoutCP(false), c.expectedTimeoutCP) << c.file;
    ASSERT_TRUE(logSettled());
    size_t errors = 0;
    for (const auto& l : cap->lines())
      errors += l.level == LogMask::ERR && l.text.find("-- settled ") == std::string::npos;
    EXPECT_EQ(errors, c.message ? 1u : 0u) << c.file;
    if (c.message) {
      EXPECT_TRUE(cap->waitFor(c.message)) << c.message;
    }
    EXPECT_EQ(config().minimumPasswordLength(false), 6);
  }
}

TEST_F(ConfigurationFileTest, TextValuesKeepWhatTheLineHolds) {
  ASSERT_TRUE(read("stunServerDNS=stun.example.net:3478=x\r\nsyslogHost = log#1 # note\n"));
  EXPECT_EQ(config().stunServerDNS(false), "stun.example.net:3478=x");
  EXPECT_EQ(config().syslogHost(false), "log#1");
}

TEST_F(ConfigurationFileTest, FileFromAnotherEditorKeepsItsSettingsAndIsRewrittenWithLineFeeds) {
  ASSERT_TRUE(read("\xEF\xBB\xBFtimeoutCP=800\r\nsyslogHost=logs.example.net\r\n"));
  EXPECT_EQ(config().timeoutCP(false), 800);
  EXPECT_EQ(config().syslogHost(false), "logs.example.net");
  const std::string text = test::fileText(path);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);
  EXPECT_NE(text.find("\ntimeoutCP=800 "), std::string::npos);
  EXPECT_NE(text.find("\nsyslogHost=logs.example.net "), std::string::npos);
}

TEST_F(ConfigurationFileTest, LastLineWinsAndTraceShowsEachChange) {
  Log::enableString("config.trace", __FILE__, __LINE__);
  ASSERT_TRUE(read("\n\ntimeoutCP=700\n\n\n\n\n\ntimeoutCP=900\n"));
  EXPECT_EQ(config().timeoutCP(false), 900);
  EXPECT_TRUE(cap->waitFor("Configuration *               timeoutCP = 700 (default: 500)"));
  EXPECT_TRUE(cap->waitFor("Configuration *               timeoutCP = 900 (default: 700)"));
}

TEST_F(ConfigurationFileTest, RewriteKeepsOnlyValidModifiableValues) {
  const std::string long64(64, 'h');
  ASSERT_TRUE(read(
      "# my own notes\nnoSuchKey=1\nminimumPasswordLength=8\ntimeoutCP=800\nsyslogHost=" + long64 +
      "\nuseSingleSignOn=no\n"));
  const std::string text = test::fileText(path);
  EXPECT_EQ(text.find("my own notes"), std::string::npos);
  EXPECT_EQ(text.find("noSuchKey"), std::string::npos);
  EXPECT_EQ(text.find("minimumPasswordLength"), std::string::npos);
  const std::string padded = "timeoutCP=800" + std::string(49 - 13, ' ') + " # default: 500\n";
  EXPECT_NE(text.find("\n" + padded), std::string::npos);
  EXPECT_NE(text.find("\nsyslogHost=" + long64 + " # default: \n"), std::string::npos);
  EXPECT_NE(text.find("\nuseSingleSignOn=0" + std::string(49 - 17, ' ') + " # default: 1\n"),
            std::string::npos);

  // Reading the written file again gives the same values and the same text.
  fresh();
  const ino_t written = inodeOf(path);
  ASSERT_TRUE(read());
  EXPECT_EQ(config().timeoutCP(false), 800);
  EXPECT_EQ(config().syslogHost(false), long64);
  EXPECT_FALSE(config().useSingleSignOn(false));
  EXPECT_EQ(inodeOf(path), written);
}

TEST_F(ConfigurationFileTest, ExactlyFortyNineCharactersGetTheNoteRightAfter) {
  const std::string value(49 - 11, 'v');  // "syslogHost=" is 11 characters
  ASSERT_TRUE(read("syslogHost=" + value + "\n"));
  EXPECT_NE(test::fileText(path).find("\nsyslogHost=" + value + " # default: \n"),
            std::string::npos);
}

TEST_F(ConfigurationFileTest, DisabledDiscUsageReadsButNeverWrites) {
  const std::string mine = "disableDiscUsage=1\ntimeoutCP=800\n";
  ASSERT_TRUE(read(mine));
  EXPECT_EQ(config().timeoutCP(false), 800);
  EXPECT_EQ(test::fileText(path), mine);
  EXPECT_TRUE(cap->waitFor("Writing updated configuration file disabled (by configuration)"));
}

TEST_F(ConfigurationFileTest, LogSettingWordsAreApplied) {
  ASSERT_FALSE(Log::enabled(Log::STUN, LogMask::DBG));
  ASSERT_TRUE(read("logSetting=-l*.info   stun.debug\n"));
  EXPECT_TRUE(Log::enabled(Log::FRAMING, LogMask::INFO));
  EXPECT_TRUE(Log::enabled(Log::STUN, LogMask::DBG));
  EXPECT_FALSE(Log::enabled(Log::FRAMING, LogMask::DBG));
}

TEST_F(ConfigurationFileTest, EmptyLogSettingAppliesNothing) {
  ASSERT_TRUE(read("logSetting=\n"));
  EXPECT_EQ(config().logSetting(false), "");
  EXPECT_FALSE(Log::enabled(Log::FRAMING, LogMask::INFO));
}

TEST_F(ConfigurationFileTest, ProtocolVersionIsCheckedAfterTheRewrite) {
  ASSERT_TRUE(read("protocolInitiatorVersion=7\n"));
  EXPECT_EQ(config().protocolInitiatorVersion(false), 2);
  EXPECT_NE(test::fileText(path).find("\nprotocolInitiatorVersion=7 "), std::string::npos);
  EXPECT_TRUE(cap->waitFor("protocolInitiatorVersion changed from 7 to 2"));
}

TEST_F(ConfigurationFileTest, SecretValuesStayOutOfTheLog) {
  ASSERT_TRUE(
      read("gspMasterSecretKey = s3cr3t-value\n#gspMasterSecretKey=older-s3cr3t\ntimeoutCP=800\n"));
  EXPECT_EQ(config().gspMasterSecretKey(false), "s3cr3t-value");
  ASSERT_TRUE(logSettled());
  EXPECT_TRUE(cap->waitFor("gspMasterSecretKey =****"));
  EXPECT_TRUE(cap->waitFor("#gspMasterSecretKey=****"));
  EXPECT_TRUE(cap->waitFor("timeoutCP=800"));  // other lines are echoed as they are
  EXPECT_TRUE(cap->absent("s3cr3t"));

  // The rewritten file, read again, echoes its " # default: " line masked as well.
  cap->clear();
  fresh();
  ASSERT_TRUE(read());
  ASSERT_TRUE(logSettled());
  EXPECT_TRUE(cap->waitFor("gspMasterSecretKey=****"));
  EXPECT_TRUE(cap->absent("s3cr3t"));
}

TEST_F(ConfigurationFileTest, SecondReadWithoutForceIsIgnored) {
  ASSERT_TRUE(read());
  test::writeFile(path, "timeoutCP=800\n");
  ASSERT_TRUE(config().readConfigFile(tmp.str(), false, ""));
  EXPECT_EQ(config().timeoutCP(false), 500);
  EXPECT_TRUE(
      cap->waitFor("Reading Config file from " + tmp.str() + " ignored - already read: " + path));

  // A store made anew has read nothing yet.
  fresh();
  ASSERT_TRUE(config().readConfigFile(tmp.str(), false, ""));
  EXPECT_EQ(config().timeoutCP(false), 800);
}

TEST_F(ConfigurationFileTest, OtherFileNameAndTrailingSlash) {
  ASSERT_TRUE(config().readConfigFile(tmp.str() + "/", true, "other.ini"));
  EXPECT_EQ(test::fileText(test::inDir(tmp, "other.ini")), kGolden);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigurationFileTest, RewriteKeepsModeAndFollowsLinks) {
  const std::string real = test::inDir(tmp, "real.ini");
  test::writeFile(real, "timeoutCP=800\n");
  ::chmod(real.c_str(), 0600);
  fs::create_symlink(real, path);
  ASSERT_TRUE(read());
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_NE(test::fileText(real).find("\ntimeoutCP=800 "), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(real + ".tmp"));
}

TEST_F(ConfigurationFileTest, FileThatMayNotBeWrittenIsLeftAlone) {
  const std::string mine = "timeoutCP=800\n";
  test::writeFile(path, mine);
  ScopedUnwritable unwritable(path);
  if (!unwritable.ok()) GTEST_SKIP() << "no way to make a file unwritable here";
  ASSERT_TRUE(read());
  EXPECT_EQ(config().timeoutCP(false), 800);
  EXPECT_EQ(test::fileText(path), mine);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(config().writeConfigFile());
  EXPECT_EQ(test::fileText(path), mine);
  ASSERT_TRUE(logSettled());
  EXPECT_TRUE(cap->absent("Error writing the configuration file"));
}

const char kNotRewritten[] = " is not a regular file and is not rewritten";

TEST_F(ConfigurationFileTest, FolderIsNeitherReadNorReplaced) {
  fs::create_directories(path);  // a folder where the file should be
  ASSERT_TRUE(read());
  EXPECT_TRUE(cap->waitFor("Error reading the configuration file: " + path));
  EXPECT_TRUE(cap->waitFor("The configuration file: " + path + kNotRewritten));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(config().writeConfigFile());
  EXPECT_TRUE(fs::is_directory(path));
}

// What a rewrite finds where the configuration file should be, made by the test in its own
// directory.
struct Special {
  const char* what;
  // Makes the thing at `path` (a link may point at `target`); false: not possible here.
  bool (*make)(const std::string& path, const std::string& target);
  // Whether `path` is still the same thing afterwards.
  bool (*unchanged)(const std::string& path, const std::string& target);
};

bool isFifo(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}
bool isCharDevice(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}
bool isLink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// The null device's numbers (1, 3), made by the test; only root may.
bool makeNullDevice(const std::string& p) {
  return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

const Special kSpecials[] = {
    {"link to a device",
     [](const std::string& p, const std::string& t) {
       return makeNullDevice(t) && ::symlink(t.c_str(), p.c_str()) == 0;
     },
     [](const std::string& p, const std::string& t) { return isLink(p) && isCharDevice(t); }},
    {"device", [](const std::string& p, const std::string&) { return makeNullDevice(p); },
     [](const std::string& p, const std::string&) { return isCharDevice(p); }},
    {"link to a FIFO",
     [](const std::string& p, const std::string& t) {
       return ::mkfifo(t.c_str(), 0600) == 0 && ::symlink(t.c_str(), p.c_str()) == 0;
     },
     [](const std::string& p, const std::string& t) { return isLink(p) && isFifo(t); }},
    {"dangling link",
     [](const std::string& p, const std::string& t) {
       return ::symlink(t.c_str(), p.c_str()) == 0;
     },
     [](const std::string& p, const std::string& t) { return isLink(p) && !fs::exists(t); }},
    {"looping link",
     [](const std::string& p, const std::string&) { return ::symlink(p.c_str(), p.c_str()) == 0; },
     [](const std::string& p, const std::string&) { return isLink(p); }},
};

TEST_F(ConfigurationFileTest, RewriteNeverReplacesWhatIsNotAFile) {
  for (const Special& special : kSpecials) {
    SCOPED_TRACE(special.what);
    fresh();
    ASSERT_TRUE(logSettled());  // the last case's lines are in before they are cleared
    cap->clear();
    fs::remove(path);
    const std::string target =
        test::inDir(tmp, std::string("target-") + std::to_string(&special - kSpecials));
    if (!special.make(path, target)) {
      std::cout << "skipped here: " << special.what << " (needs root)\n";
      continue;
    }
    ASSERT_TRUE(read());
    ASSERT_TRUE(logSettled());
    EXPECT_TRUE(special.unchanged(path, target));
    EXPECT_EQ(cap->count("The configuration file: " + path + kNotRewritten), 1u);
    EXPECT_TRUE(cap->absent("Creating new configuration file"));
    EXPECT_FALSE(config().writeConfigFile());
    EXPECT_TRUE(special.unchanged(path, target));
    fs::remove(path);
    fs::remove(target);
  }
}

TEST_F(ConfigurationFileTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::future<bool> reading = std::async(std::launch::async, [this] { return read(); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked reader go: a writer opening the FIFO ends its wait.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    reading.wait();
    FAIL() << "reading a FIFO blocked";
  }
  EXPECT_TRUE(reading.get());
  EXPECT_TRUE(cap->waitFor("Error reading the configuration file: " + path));
  EXPECT_TRUE(isFifo(path));
  EXPECT_EQ(config().timeoutCP(false), 500);
}

TEST_F(ConfigurationFileTest, FileAboveTheLimitIsRefusedWhole) {
  const std::string big = "timeoutCP=800\nsyslogHost=" + std::string(1024 * 1024, 'h') + "\n";
  ASSERT_TRUE(read(big));
  ASSERT_TRUE(logSettled());
  EXPECT_EQ(config().timeoutCP(false), 500);
  EXPECT_EQ(
      cap->count("Error reading the configuration file: " + path + " is larger than 1048576 bytes"),
      1u);
  EXPECT_EQ(test::fileText(path), big);  // refused, not replaced
}

TEST_F(ConfigurationFileTest, LongValuesAreCutInTheLog) {
  // Just under the limit, every word refused: each log line stays short.
  std::string words;
  for (int i = 0; i < 4; ++i) words += std::string(200 * 1000, 'w') + " ";
  ASSERT_TRUE(read("logSetting=" + words + "\ntimeoutCP=" + std::string(100 * 1000, '9') + "x\n" +
                   std::string(50 * 1000, 'k') + "=1\n"));
  ASSERT_TRUE(logSettled());
  size_t cut = 0;
  for (const auto& l : cap->lines()) {
    EXPECT_LT(l.text.size(), 1000u) << l.text.substr(0, 120);
    cut += l.text.find("...[cut, ") != std::string::npos;
  }
  EXPECT_GE(cut, 4u + 1 + 1);
  EXPECT_TRUE(cap->waitFor("w...[cut, 200000 bytes]"));
}

TEST_F(ConfigurationFileTest, DefaultFileLiesInTheUserDataDirectory) {
  CommonEnvironment* env = Environment::accessInstance(false);
  env->setTrelkUserDataDir(test::inDir(tmp, "data"));
  ASSERT_TRUE(config().readDefaultConfigFile());
  EXPECT_EQ(test::fileText(test::inDir(tmp, "data/trelk_config.ini")), kGolden);

  // Without a usable user data directory nothing is read and no file is written elsewhere.
  fresh();
  test::writeFile(test::inDir(tmp, "blocked"), "a file");
  env->setTrelkUserDataDir(test::inDir(tmp, "blocked/data"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(config().readDefaultConfigFile());
  ::testing::internal::GetCapturedStderr();
  env->setTrelkUserDataDir("");
  EXPECT_FALSE(Configuration::valid());
}

TEST_F(ConfigurationFileTest, WriteConfigFile) {
  EXPECT_FALSE(config().writeConfigFile());
  EXPECT_TRUE(cap->waitFor("Can't write the configuration file: "));
  ASSERT_TRUE(read("timeoutCP=800\n"));
  test::writeFile(path, "stale");
  ASSERT_TRUE(config().writeConfigFile());
  EXPECT_NE(test::fileText(path).find("\ntimeoutCP=800 "), std::string::npos);
  EXPECT_EQ(test::fileText(path).compare(0, 64, "#" + std::string(63, '-')), 0);
}

}  // namespace
}  // namespace trelk
