#include "base/configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/configuration_impl.h"
#include "base/logoutput.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"

namespace trelk {
namespace {

using test::ConfigurationAccess;

Configuration& config() { return *Configuration::instance; }

enum class Kind { String, UrlStr, Int, Size, Bool, Word, Byte, ListInt };

Kind kindOf(const ConfigItem& item) {
  if (dynamic_cast<const ConfigUrlStr*>(&item)) return Kind::UrlStr;
  if (dynamic_cast<const ConfigString*>(&item)) return Kind::String;
  if (dynamic_cast<const ConfigInt*>(&item)) return Kind::Int;
  if (dynamic_cast<const ConfigSize*>(&item)) return Kind::Size;
  if (dynamic_cast<const ConfigBool*>(&item)) return Kind::Bool;
  if (dynamic_cast<const ConfigWord*>(&item)) return Kind::Word;
  if (dynamic_cast<const ConfigByte*>(&item)) return Kind::Byte;
  if (dynamic_cast<const ConfigListInt*>(&item)) return Kind::ListInt;
  ADD_FAILURE() << "unknown item kind";
  return Kind::String;
}

struct KeyRow {
  const char* name;
  Kind kind;
  const char* defaultText;  // save text of the default
  bool modifiable;
};

// The engine's key table, written out independently of the one the store is built from.
const KeyRow kKeys[] = {
    {"stunServerDNS", Kind::String, "stun.example.net", true},
    {"stunServer", Kind::String, "192.0.2.1", true},
    {"stunMethod", Kind::Int, "0", true},
    {"minimumPasswordLength", Kind::Int, "6", false},
    {"deviceDummyPassword", Kind::String, "plonk", false},
    {"urlPortalHost", Kind::String, "", false},
    {"urlDownloadHost", Kind::String, "", false},
    {"urlWww", Kind::UrlStr, "", false},
    {"logSetting", Kind::String, "*.info", true},
    {"logfileMaxSize", Kind::Size, "10000", true},
    {"logfileMaxCount", Kind::Size, "5", true},
    {"logfileMaxAge", Kind::Int, "3", true},
    {"logUnbuffered", Kind::Bool, "0", true},
    {"syslogHost", Kind::String, "", true},
    {"syslogPort", Kind::Int, "514", true},
    {"syslogFacility", Kind::Int, "16", true},
    {"disableDiscUsage", Kind::Bool, "0", true},
    {"enablePrivateMode", Kind::Bool, "0", true},
    {"useSingleSignOn", Kind::Bool, "1", true},
    {"exitOnBoostAssertFail", Kind::Bool, "1", true},
    {"portalUrlScheme", Kind::String, "https://", true},
    {"urlUserRegister", Kind::String, "/service/register", true},
    {"urlSignup", Kind::String, "/service/signup", true},
    {"urlUserLogin", Kind::String, "/user/login", true},
    {"urlReset", Kind::String, "/reset/", true},
    {"urlPortalSignup", Kind::String, "/signup", true},
    {"urlDeviceRegister", Kind::String, "/service/device", true},
    {"urlPortalDomain", Kind::String, "example.net", true},
    {"urlPortalHostName", Kind::String, "portal", true},
    {"urlSupport", Kind::UrlStr, "service/support/submit", true},
    {"htmlDeviceDriverCacheTimeout", Kind::Int, "60", true},
    {"httpSocketServicePort", Kind::Int, "5580", true},
    {"httpSocketRevProxyPort", Kind::Int, "80", true},
    {"allowBatchHttpDatagrams", Kind::Bool, "1", true},
    {"forceGuiRepHost", Kind::String, "", true},
    {"deviceDriverInstallation", Kind::String, "automatic", true},
    {"forceFramingStream", Kind::Bool, "0", true},
    {"streamDefaultWindowSize", Kind::Int, "1000", true},
    {"streamDefaultPacketSize", Kind::Int, "1400", true},
    {"streamDefaultMaxRetrans", Kind::Int, "12", true},
    {"streamDefaultTimeoutMsec", Kind::Int, "1000", true},
    {"streamMaxRetransmissionTime", Kind::Int, "16000", true},
    {"streamMinRetrans", Kind::Int, "6", true},
    {"streamAckThrottleTime", Kind::Int, "10", true},
    {"streamAckThrottleThreshold", Kind::Int, "2", true},
    {"syncAclWithPortal", Kind::Bool, "1", true},
    {"lazyForwardConnect", Kind::Bool, "0", true},
    {"singleThreadedTargetService", Kind::Bool, "0", true},
    {"eCosWebServerCompatMode", Kind::Bool, "0", true},
    {"aclDir", Kind::String, "acl", true},
    {"aclFile", Kind::String, "acl.txt", true},
    {"fallbackHomeDir", Kind::String, "C:", true},
    {"installTokenFile", Kind::String, "token.txt", true},
    {"installTempDir", Kind::String, "install_files", true},
    {"skinBundleDirOverride", Kind::String, "", true},
    {"magicTemplateDir", Kind::String, "./templates", true},
    {"queryModelDir", Kind::String, "schemas", true},
    {"mimeTypesDir", Kind::String, "configuration", true},
    {"skinsDir", Kind::String, "skins", true},
    {"magicImageDir", Kind::String, "./images", true},
    {"magicHostName", Kind::String, "self", false},
    {"urlScheme", Kind::String, "trelk", true},
    {"useSessionKey", Kind::Bool, "0", true},
    {"controllerHostName", Kind::String, "controller", true},
    {"serviceExecutable", Kind::String, "TrelkReverseProxy.exe", false},
    {"apacheDir", Kind::String, "apache", false},
    {"phpDir", Kind::String, "php", false},
    {"apachePort", Kind::Word, "5567", false},
    {"primaryConnectTimeout", Kind::Int, "3000", true},
    {"serviceRetryInterval", Kind::Int, "10", true},
    {"gcSweepInterval", Kind::Int, "10", true},
    {"caBundleDir", Kind::String, "roots", false},
    {"caBundleFile", Kind::String, "cacert.pem", false},
    {"skipProxyVerification", Kind::Bool, "0", true},
    {"lowMemConfig", Kind::Bool, "0", true},
    {"piggybackPort", Kind::Word, "0", true},
    {"controllerPort", Kind::Word, "5566", true},
    {"controllerUDPPorts", Kind::ListInt, "5566", true},
    {"controllerWSPort", Kind::Word, "5573", true},
    {"gatewayWSPort", Kind::Word, "5574", true},
    {"gatewayPort", Kind::Word, "5568", true},
    {"uDevicePort", Kind::Word, "5570", true},
    {"probeServicePort", Kind::Word, "5571", true},
    {"gspPort", Kind::Word, "5572", true},
    {"discoveryPort", Kind::Word, "0", true},
    {"disableReachabilityProbe", Kind::Bool, "0", true},
    {"disableLocalLegacyConnection", Kind::Bool, "0", true},
    {"disableLocalMicroConnection", Kind::Bool, "0", true},
    {"disableLocalDiscovery", Kind::Bool, "0", true},
    {"disableUDPHandshake", Kind::Bool, "0", true},
    {"disableWebsocketHandshake", Kind::Bool, "0", true},
    {"disableDirectConnection", Kind::Bool, "0", true},
    {"disableFallback", Kind::Bool, "0", true},
    {"disableTcpFallback", Kind::Bool, "0", true},
    {"disableWebsocketFallback", Kind::Bool, "0", true},
    {"websocketHandshakePort", Kind::Word, "80", true},
    {"websocketHandshakeProtocol", Kind::String, "ws", true},
    {"websocketHandshakeDelay", Kind::Int, "0", true},
    {"websocketHandshakePath", Kind::String, "/handshake", true},
    {"websocketGatewayPath", Kind::String, "/gateway", true},
    {"enableWebsocketStdoutLogging", Kind::Int, "0", true},
    {"clientPeerWorkers", Kind::Int, "8", true},
    {"serverPeerWorkers", Kind::Int, "8", true},
    {"serverPeerFreeWorkers", Kind::Int, "1", true},
    {"serverPeerFbWorkers", Kind::Int, "8", true},
    {"controllerWorkers", Kind::Int, "8", true},
    {"controllerGwWorkers", Kind::Int, "10", true},
    {"ioServiceSingletonWorkers", Kind::Int, "8", true},
    {"connectionEventLoops", Kind::Int, "0", true},
    {"timerWorkers", Kind::Int, "1", false},
    {"maxAutomataIdleTime", Kind::Int, "30000", true},
    {"automataCleanUpInterval", Kind::Int, "10000", true},
    {"gatewayCleanUpAge", Kind::Int, "20000", true},
    {"microKeepAliveInterval", Kind::Int, "5000", true},
    {"microKeepAliveTimeOut", Kind::Int, "13000", true},
    {"UDTkeepAliveInterval", Kind::Int, "5000", true},
    {"UDTkeepAliveTimeOut", Kind::Int, "13000", true},
    {"maxProxyIdleTime", Kind::Int, "330", true},
    {"maxQuarantinedProxyIdleTime", Kind::Int, "30", true},
    {"rendezvousTimeout", Kind::Int, "5000", true},
    {"socketsForSymNatTraversal", Kind::Int, "200", true},
    {"clientProxyFallbackOverride", Kind::Int, "0", true},
    {"fallbackTcpNoDelay", Kind::Bool, "1", true},
    {"deviceProbeName", Kind::String, "probe.example.net", true},
    {"debugUseUniqueProxyPerReq", Kind::Bool, "0", true},
    {"timeoutUDPProbe", Kind::Int, "8000", true},
    {"timeoutCPInitialAdd", Kind::Int, "2500", true},
    {"timeoutCP", Kind::Int, "500", true},
    {"maxRetransCP", Kind::Int, "4", true},
    {"timeoutSP", Kind::Int, "500", true},
    {"maxRetransSP", Kind::Int, "6", true},
    {"keepAliveSP", Kind::Int, "10000", true},
    {"enableTcpRelayKeepAlive", Kind::Bool, "1", true},
    {"attachRetry", Kind::Int, "10000", true},
    {"timeoutFBestablishment", Kind::Int, "10000", true},
    {"maxConnectTimeCP", Kind::Int, "20000", true},
    {"localDiscoveryInterval", Kind::Int, "100", true},
    {"localDiscoveryTimeout", Kind::Int, "2000", true},
    {"localDiscoveryMaxRetries", Kind::Int, "5", true},
    {"timeoutLocalMicroComplete", Kind::Int, "600", true},
    {"timeoutLocalMicroXmit", Kind::Int, "200", true},
    {"timeoutRemoteMicroComplete", Kind::Int, "5000", true},
    {"timeoutRemoteMicroXmit", Kind::Int, "1000", true},
    {"protocolInitiatorVersion", Kind::Byte, "0", true},
    {"protocolResponderVersion", Kind::Byte, "0", true},
    {"disableHandshakeCrypto", Kind::Bool, "0", true},
    {"gspMasterSecretKeyFile", Kind::String, "", true},
    {"gspMasterSecretKey", Kind::String, "", true},
    {"gspUseNullKey", Kind::Bool, "0", true},
    {"networkDelay", Kind::Int, "100", true},
    {"cryptoProcessDelay", Kind::Int, "200", true},
    {"cleanupOnUpgrade", Kind::Bool, "1", true},
    {"aliveLogPeriod", Kind::Int, "0", true},
    {"udpStatisticsHost", Kind::String, "127.0.0.1", true},
    {"udpStatisticsPort", Kind::Int, "5583", true},
    {"statisticsPushInterval", Kind::Int, "60000", true},
    {"clientWebServicePort", Kind::Int, "0", true},
};

// Keeps the configuration located for the test and puts every key back afterwards.
class ConfigurationTest : public ::testing::Test {
 protected:
  void TearDown() override { ConfigurationAccess::resetToDefaults(); }
  test::ScopedConfigurationLocated located_;
};

TEST(ConfigurationKeys, TableMatchesNamesOrderKindsDefaultsAndFlags) {
  ASSERT_EQ(ConfigurationImpl::KEY_COUNT, 157);
  ASSERT_EQ(sizeof(kKeys) / sizeof(kKeys[0]), 157u);
  int modifiable = 0;
  int kinds[8] = {0};
  for (int i = 0; i < ConfigurationImpl::KEY_COUNT; ++i) {
    const KeyRow& row = kKeys[i];
    const ConfigItem& item = ConfigurationAccess::impl().item(i);
    EXPECT_STREQ(ConfigurationImpl::keyName_[i], row.name) << "index " << i;
    EXPECT_EQ(ConfigurationImpl::keyIndex(row.name), i);
    EXPECT_EQ(kindOf(item), row.kind) << row.name;
    EXPECT_EQ(item.asSaveString(true), row.defaultText) << row.name;
    EXPECT_EQ(item.isModifiable(), row.modifiable) << row.name;
    modifiable += item.isModifiable();
    ++kinds[static_cast<int>(kindOf(item))];
  }
  EXPECT_EQ(modifiable, 144);
  const int expectedKinds[8] = {44, 2, 65, 2, 30, 11, 2, 1};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(kinds[k], expectedKinds[k]) << "kind " << k;
  for (int i : {3, 4, 5, 6, 7, 60, 64, 65, 66, 67, 71, 72, 109}) {
    EXPECT_FALSE(ConfigurationAccess::impl().item(i).isModifiable()) << i;
  }
}

TEST(ConfigurationKeys, NamesAreCaseSensitive) {
  EXPECT_EQ(ConfigurationImpl::keyIndex("timeoutCP"), configkey::timeoutCP);
  EXPECT_EQ(ConfigurationImpl::keyIndex("TimeoutCP"), -1);
  EXPECT_EQ(ConfigurationImpl::keyIndex(""), -1);
}

TEST(ConfigurationKeys, UrlKeysAreBuiltOnThePortalHost) {
  for (int i : {configkey::urlWww, configkey::urlSupport}) {
    EXPECT_FALSE(
        static_cast<const ConfigUrlStr&>(ConfigurationAccess::impl().item(i)).useDownloadHost());
  }
}

TEST(ConfigurationKeys, AccessorResultTypes) {
  const Configuration& c = config();
  static_assert(std::is_same<decltype(c.stunServerDNS(true)), std::string>::value, "text");
  static_assert(std::is_same<decltype(c.urlSupport(true)), std::string>::value, "url");
  static_assert(std::is_same<decltype(c.timeoutCP(true)), int>::value, "int");
  static_assert(std::is_same<decltype(c.logfileMaxSize(true)), uint64_t>::value, "size");
  static_assert(std::is_same<decltype(c.logUnbuffered(true)), bool>::value, "bool");
  static_assert(std::is_same<decltype(c.controllerPort(true)), uint16_t>::value, "word");
  static_assert(std::is_same<decltype(c.protocolInitiatorVersion(true)), uint8_t>::value, "byte");
  static_assert(std::is_same<decltype(c.controllerUDPPorts(true)), std::vector<int>>::value,
                "list");
  EXPECT_EQ(c.logfileMaxSize(true), 10000u);
  EXPECT_EQ(c.logfileMaxCount(true), 5u);
  EXPECT_EQ(c.controllerUDPPorts(true), std::vector<int>{5566});
  EXPECT_EQ(c.protocolInitiatorVersion(true), 0);
  EXPECT_EQ(c.protocolResponderVersion(true), 0);
  EXPECT_EQ(c.timeoutCP(true), 500);
}

TEST(ConfigurationKeys, Comments) {
  const ConfigurationImpl& store = ConfigurationAccess::impl();
  int withComment = 0;
  for (int i = 0; i < ConfigurationImpl::KEY_COUNT; ++i)
    withComment += store.item(i).comment() != nullptr;
  EXPECT_EQ(withComment, 4);
  EXPECT_STREQ(store.item(configkey::logfileMaxAge).comment(),
               "## logfileMaxAge values: 0:none   1:year   2:month  3:day    4:hour\n"
               "##                       5:10-min 6:minute 7:10-sec 8:second\n"
               "## is overriden by a nonzero logfileMaxSize");
  EXPECT_STREQ(
      store.item(configkey::deviceDriverInstallation).comment(),
      "## deviceDriverInstallation values: automatic (default), always, never, force-default");
  EXPECT_STREQ(store.item(configkey::clientProxyFallbackOverride).comment(),
               "## clientProxyFallbackOverride values: 0: no override, >0: force http proxy, <0: "
               "disable http proxy");
  EXPECT_STREQ(store.item(configkey::protocolResponderVersion).comment(),
               "## protocolInitiatorVersion: use 0 to get the default (2)\n"
               "## protocolResponderVersion: use 0 to accept versions in [2-2]");
}

TEST(ConfigurationKeys, SecretKeys) {
  std::vector<std::string> secret;
  for (int i = 0; i < ConfigurationImpl::KEY_COUNT; ++i) {
    if (ConfigurationImpl::isSecret(i)) secret.push_back(ConfigurationImpl::keyName_[i]);
  }
  EXPECT_EQ(secret, (std::vector<std::string>{"deviceDummyPassword", "gspMasterSecretKey"}));
  EXPECT_TRUE(ConfigurationImpl::isSecret("gspMasterSecretKey"));
  EXPECT_FALSE(ConfigurationImpl::isSecret("gspMasterSecretKeyFile"));
  EXPECT_FALSE(ConfigurationImpl::isSecret("noSuchKey"));
  EXPECT_FALSE(ConfigurationImpl::isSecret(-1));
  EXPECT_FALSE(ConfigurationImpl::isSecret(ConfigurationImpl::KEY_COUNT));
}

TEST(ConfigurationStore, ReadableBeforeTheFile) {
  test::ScopedFreshConfiguration fresh;
  ASSERT_FALSE(Configuration::valid());
  EXPECT_EQ(config().timerWorkers(false), 1);
  EXPECT_EQ(config().minimumPasswordLength(false), 6);
  EXPECT_EQ(config().magicHostName(false), "self");
  EXPECT_EQ(config().caBundleFile(false), "cacert.pem");
  EXPECT_EQ(config().deviceDummyPassword(false), "plonk");
  EXPECT_EQ(config().timeoutCP(true), 500);
  EXPECT_EQ(config().dataDir(true), "Trelk");
  EXPECT_EQ(config().dataDir(false), "Trelk");
  EXPECT_EQ(config().defaultConfigFileName(), "trelk_config.ini");
  EXPECT_EQ(config().urlPortalHost(false), "portal.example.net");
  EXPECT_EQ(config().urlPortalHost(true), "");
}

// Writes every log line to standard error, where a death test looks for it.
class StderrOutput : public LogOutput {
 public:
  StderrOutput() : LogOutput("stderr", true) {}
  void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string&,
             const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
};

// A plain modifiable key, and a URL key whose composition reads modifiable keys.
void readTimeoutCP() { config().timeoutCP(false); }
void readUrlSupport() { config().urlSupport(false); }

TEST(ConfigurationStoreDeathTest, ModifiableKeyReadBeforeTheFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (void (*read)() : {readTimeoutCP, readUrlSupport}) {
    EXPECT_EXIT(
        {
          ConfigurationAccess::setFilePath("");
          LogHandle::install(new StderrOutput(), true, __FILE__, __LINE__);
          read();
          std::exit(3);
        },
        ::testing::ExitedWithCode(1), "The configuration file has not yet been read.*STACK DUMP");
  }
}

TEST(ConfigurationStoreDeathTest, CleanerDeletesTheSingleton) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { ConfigurationCleaner cleaner; }
        std::exit(Configuration::instance == nullptr && !Configuration::valid() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfigurationStore, ValidAndReadFromFile) {
  test::ScopedFreshConfiguration fresh;
  ASSERT_FALSE(Configuration::valid());
  EXPECT_FALSE(Configuration::readFromFile());
  {
    test::ScopedConfigurationLocated located;
    EXPECT_TRUE(Configuration::valid());
    EXPECT_FALSE(Configuration::readFromFile());
  }
  EXPECT_FALSE(Configuration::valid());
}

TEST_F(ConfigurationTest, UrlKeys) {
  EXPECT_EQ(config().urlSupport(false), "https://portal.example.net/service/support/submit");
  EXPECT_EQ(config().urlSupport(true),
            "https:///service/support/submit");  // the default host is empty
  EXPECT_EQ(config().urlWww(false), "https://portal.example.net");
  ASSERT_TRUE(config().updateItem(1, "urlSupport=/help"));
  EXPECT_EQ(config().urlSupport(false), "https://portal.example.net/help");
  ASSERT_TRUE(config().updateItem(2, "portalUrlScheme=http://"));
  EXPECT_EQ(config().urlSupport(false), "http://portal.example.net/help");
}

TEST_F(ConfigurationTest, PortalSetters) {
  config().setUrlPortalHostname("www");
  EXPECT_EQ(config().urlPortalHostName(false), "www");
  EXPECT_EQ(config().urlPortalHost(false), "www.example.net");
  config().setUrlPortalDomain("example.org");
  EXPECT_EQ(config().urlPortalHost(false), "www.example.org");
  EXPECT_EQ(config().urlWww(false), "https://www.example.org");
  EXPECT_EQ(config().urlPortalHost(true), "");
  config().setUrlPortalDomain("");
  EXPECT_EQ(config().urlPortalHost(false), "www.");
}

TEST_F(ConfigurationTest, ForcingSetters) {
  EXPECT_EQ(config().protocolPrefix(), "trelk://");
  config().forceUrlScheme("other");
  EXPECT_EQ(config().urlScheme(false), "other");
  EXPECT_EQ(config().protocolPrefix(), "other://");
  config().forceInstallHtmlDd("never");
  EXPECT_EQ(config().deviceDriverInstallation(false), "never");
  EXPECT_EQ(config().deviceDriverInstallation(true), "automatic");
}

TEST_F(ConfigurationTest, UpdateItem) {
  test::ScopedCaptureLog cap;
  struct Case {
    const char* text;
    bool accepted;
    const char* message;  // logged when refused
  } cases[] = {
      {"timeoutCP=800", true, nullptr},
      {"  clientPeerWorkers =  4 ", true, nullptr},
      {"websocketHandshakePath=/a=b", true, nullptr},
      {"minimumPasswordLength=4", false,
       "Line/item 7: Key minimumPasswordLength is NOT modifyable"},
      {"timerWorkers=4", false, "Line/item 7: Key timerWorkers is NOT modifyable"},
      {"TimeoutCP=1", false, "Line/item 7: Key TimeoutCP is invalid"},
      {"timeoutCP", false, "No '=' found in keyValue/item 7"},
      {"timeoutCP=8 00", false, "Line/item 7: Key timeoutCP has an invalid value '8 00'"},
      {"controllerPort=-1", false, "Line/item 7: Key controllerPort has an invalid value '-1'"},
      {"controllerUDPPorts=5566,x", false,
       "Line/item 7: Key controllerUDPPorts has an invalid value '5566,x'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config().updateItem(7, c.text), c.accepted) << c.text;
    if (c.message) {
      EXPECT_TRUE(cap->waitFor(c.message)) << c.message;
    }
  }
  EXPECT_EQ(config().timeoutCP(false), 800);
  EXPECT_EQ(config().clientPeerWorkers(false), 4);
  EXPECT_EQ(config().websocketHandshakePath(false), "/a=b");
  EXPECT_EQ(config().timerWorkers(false), 1);
  EXPECT_EQ(config().minimumPasswordLength(false), 6);
  EXPECT_EQ(config().controllerPort(false), 5566);
  EXPECT_EQ(config().controllerUDPPorts(false), std::vector<int>{5566});
}

TEST_F(ConfigurationTest, UpdateItemsNumbersFromOne) {
  test::ScopedCaptureLog cap;
  config().updateItems({"timeoutCP=700", "bogus", "nope=1"});
  EXPECT_EQ(config().timeoutCP(false), 700);
  EXPECT_TRUE(cap->waitFor("No '=' found in keyValue/item 2"));
  EXPECT_TRUE(cap->waitFor("Line/item 3: Key nope is invalid"));
}

TEST_F(ConfigurationTest, TraceLinesShowNewAndPreviousValues) {
  test::ScopedCaptureLog cap;
  Log::enableString("CONFIG.trace", __FILE__, __LINE__);
  ASSERT_TRUE(config().updateItem(3, "timeoutCP=800"));
  ASSERT_TRUE(config().updateItem(9, "timeoutCP=900"));
  ASSERT_TRUE(config().updateItem(10, "timeoutCP=900"));
  EXPECT_TRUE(cap->waitFor("Configuration *               timeoutCP = 800 (default: 500)"));
  EXPECT_TRUE(cap->waitFor("Configuration *               timeoutCP = 900 (default: 800)"));
  EXPECT_TRUE(cap->waitFor("Configuration                 timeoutCP = 900"));
}

TEST_F(ConfigurationTest, SecretValuesStayOutOfTheLog) {
  test::ScopedCaptureLog cap;
  Log::enableString("CONFIG.trace", __FILE__, __LINE__);
  ASSERT_TRUE(config().updateItem(1, "gspMasterSecretKey=hunter2"));
  ASSERT_TRUE(config().updateItem(2, "gspMasterSecretKey=hunter2"));
  EXPECT_EQ(config().gspMasterSecretKey(false), "hunter2");
  ASSERT_TRUE(cap->waitFor("gspMasterSecretKey = ****"));
  EXPECT_TRUE(cap->waitForCount("Configuration", 2));
  EXPECT_EQ(cap->count("Configuration"), 2u);
  EXPECT_TRUE(cap->absent("hunter2"));
}

TEST_F(ConfigurationTest, CheckedProtocolVersions) {
  test::ScopedCaptureLog cap;
  struct Case {
    unsigned value;
    unsigned after;
  } cases[] = {{0, 0}, {2, 2}, {1, 2}, {3, 2}, {255, 2}};
  for (const Case& c : cases) {
    ASSERT_TRUE(config().updateItem(1, "protocolInitiatorVersion=" + std::to_string(c.value)));
    ConfigurationAccess::impl().setCheckedVersion(configkey::protocolInitiatorVersion,
                                                  "protocolInitiatorVersion",
                                                  config().protocolInitiatorVersion(false));
    EXPECT_EQ(config().protocolInitiatorVersion(false), c.after) << c.value;
    const std::string warning =
        "protocolInitiatorVersion changed from " + std::to_string(c.value) + " to 2";
    if (c.value != c.after) {
      EXPECT_TRUE(cap->waitFor(warning)) << warning;
    } else {
      EXPECT_TRUE(cap->absent(warning)) << warning;
    }
  }
}

TEST_F(ConfigurationTest, UnsignedKeysRefuseNegativeTexts) {
  for (const char* text : {"logfileMaxSize=-1", "logfileMaxCount=-5", "uDevicePort=-1",
                           "protocolResponderVersion=-1"}) {
    EXPECT_FALSE(config().updateItem(1, text)) << text;
  }
  EXPECT_EQ(config().logfileMaxSize(false), 10000u);
  EXPECT_EQ(config().logfileMaxCount(false), 5u);
  EXPECT_EQ(config().uDevicePort(false), 5570);
  EXPECT_EQ(config().protocolResponderVersion(false), 0);
}

TEST_F(ConfigurationTest, SetterAndReadersOnTwoThreads) {
  std::atomic<bool> stop(false);
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) config().setUrlPortalHostname(i % 2 ? "alpha" : "beta");
  });
  int bad = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string url = config().urlWww(false);
    bad += url != "https://portal.example.net" && url != "https://alpha.example.net" &&
           url != "https://beta.example.net";
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(ConfigurationTest, UpdateItemAndReadersOnTwoThreads) {
  // Texts long enough to live on the heap, so that a read racing the update would touch freed
  // memory.
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  std::atomic<bool> stop(false);
  std::thread writer([&] {
    for (int i = 0; i < 5000 && !stop; ++i) config().updateItem(1, "syslogHost=" + (i % 2 ? a : b));
  });
  int bad = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string host = config().syslogHost(false);
    bad += !host.empty() && host != a && host != b;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace trelk
