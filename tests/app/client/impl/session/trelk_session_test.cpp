// Covers app/client/impl/session/trelk_session.cpp: logins on stored profiles into running client
// peers, logout, the session key, the connection cache (and device calls on it through the loopback
// device), local shared secrets and the session's end, inside the remote connect tests' network namespace with stund, the loopback basestation, a
// temporary user data directory and its "trelk_config.ini".
#include "app/client/impl/session/trelk_session.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/utrelk/rpc_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/remote_connect_rig.h"
#include "app/common/connection/connection_factory.h"
#include "base/concurrent_queue_perfdata.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_lists.h"
#include "crypto/certificate_store.h"
#include "framework/automata_list.h"
#include "support/capture_log.h"
#include "support/driver_bundle.h"
#include "support/failing_random.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/thread_registry.h"
#include "util/trelk_events.h"

namespace trelk::test {
namespace {

// Runs real sessions against a loopback STUN server, basestation and device, and watches them
// through the peer's state, the connection cache, the number of threads in the process and the
// captured log. The fixture's inLab prepares directories, configuration and a self-signed profile
// before a body runs, and withDevice adds a device, a basestation and an RPC manager on top. Tests
// that count threads call warmUp first, because the first login starts pools that stay. The key
// tests at the end use a smaller fixture and never log in.
const char kUser[] = "user@example.test";
// Also the text that the log checks search for, so it should not occur in ordinary log lines.
const char kPassword[] = "s3cret-pw";
// The CA-signed profile of remoteCerts(), whose root the user data directory lacks.
const char kSigned[] = "client@example.test";

// The session's configuration file: one basestation port, no websocket handshake, no LAN search,
// no probe, stund for STUN, two actor workers.
const char kConfig[] =
    "controllerUDPPorts=5566\n"
    "disableWebsocketHandshake=1\n"
    "disableLocalDiscovery=1\n"
    "disableReachabilityProbe=1\n"
    "stunServer=127.0.0.1\n"
    "stunServerDNS=127.0.0.1\n"
    "clientPeerWorkers=2\n";

// regex_match has to cover the whole text, so 63 or 65 digits fail, and so does an upper case
// digit.
bool isLowerHex(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{64}")); }

class TrelkSessionTest : public RemoteConnectFixture {
 protected:
  // The environment is shared by the whole process, so the paths set by inLab must not outlive the
  // fixture. A destructor's body runs before the members are destroyed, so the paths are dropped
  // before the temporary directories go.
  ~TrelkSessionTest() override {
    Environment::accessInstance(false)->setTrelkUserDataDir("");
    Environment::accessInstance(false)->setStaticResourceDir("");
  }

  // The body in the namespace with stund, the user data directory holding the configuration
  // file (read) and the self-signed profile of kUser.
  template <typename Body>
  void inLab(Body body) {
    withStund([this, body] {
      Environment::accessInstance(false)->setTrelkUserDataDir(home.str());
      Environment::accessInstance(false)->setStaticResourceDir(resources.str());
      writeFile((home / "trelk_config.ini").string(), kConfig);
      // A failed ASSERT returns from this lambda, so the body does not run on a half-prepared
      // configuration.
      ASSERT_TRUE(Configuration::instance->readConfigFile(home.str(), true, "trelk_config.ini"));
      ASSERT_TRUE(Configuration::instance->disableLocalDiscovery(false));
      // After the file, which sets the log levels.
      Log::enableString("app.trace", __FILE__, __LINE__);
      (void)Log::enableEnum(Log::INSTALLER, LogMask::TRACE, __FILE__, __LINE__);
      CertificateStore store(home.str());
      // Logins read stored profiles, so the key pair has to exist before the body starts.
      ASSERT_EQ(CertFileCache::OK, CertListUser(store, true).createSelfSignedKeyPair("", kUser, kPassword, 0));
      body();
    });
  }

  // Stores the CA-signed profile of kSigned, key encrypted with kPassword.
  void storeSignedProfile() { storeCaProfile(kSigned, false); }

  // Stores a CA-signed profile of `email` whose key is encrypted with kPassword and, with
  // `withRoot`, the CA's root, so that its peers reach the loopback basestation.
  void storeCaProfile(const std::string& email, bool withRoot = true) {
    const RemoteCerts& certs = remoteCerts();
    // Each CA-signed profile shares the one client key; the address in the certificate is what
    // tells two users apart.
    X509Ptr x509 = certs.ca.issue({"client", email, {}}, certs.clientKey.get());
    std::string file = email;
    file.replace(file.find('@'), 1, "_at_");
    writeFile((home / "users" / (file + ".crt")).string(), certToPem(x509.get()));
    writeFile((home / "users" / (file + ".key")).string(), keyToPem(certs.clientKey.get(), kPassword));
    if (withRoot) writeFile((home / "roots/ca.crt").string(), certToPem(certs.ca.cert()));
  }

  // The body with the device behind the basestation, answering query 5 with a raw text, and an
  // RPC manager on a session not yet logged in.
  template <typename Body>
  void withDevice(Body body) {
    inLab([this, body] {
      storeCaProfile(kSigned);
      // A second user with the same root lets a test change profiles while device and basestation
      // stay the same.
      storeCaProfile(kOther);
      LoopbackDevice::Options deviceOptions;
      // The logout test connects to this device three times within one run.
      deviceOptions.reconnect = true;
      LoopbackDevice device(deviceOptions);
      ASSERT_TRUE(device.start());
      device.answer(5, LoopbackDevice::Answer{LoopbackDevice::Answer::REPLY, {0, 4, 'L', 'a', 'm', 'p'}});
      // Query 6 gets no answer, which gives a test a call that stays pending.
      device.answer(6, LoopbackDevice::Answer{LoopbackDevice::Answer::SILENCE, {}});
      // The basestation is described from the running device, so the device has to be started
      // first.
      LoopbackBasestation bs(basestationFor(device));
      ASSERT_TRUE(bs.start());
      std::shared_ptr<TrelkSession> session = TrelkSession::create();
      ASSERT_TRUE(session);
      {
        // The inner block ends the RPC manager, which was given the session, before the logout and
        // the reset below. The rest comes down in reverse order of its start: session,
        // basestation, device.
        RpcManager rpc(session);
        std::string message;
        ASSERT_TRUE(rpc.setDefaultInterface(kQueries, message)) << message;
        body(*session, rpc, device, bs);
      }
      (void)session->logout();
      session.reset();
      bs.stop();
      device.stop();
    });
  }

  static constexpr const char* kOther = "other@example.test";
  // The ids 5 and 6 must match the answers set on the device above, since the names used in calls
  // are resolved to them.
  static constexpr const char* kQueries =
      "<utrelk_queries><query id=\"5\" name=\"get_name.json\"><request/>"
      "<response><parameter name=\"name\" type=\"raw\"/></response></query>"
      "<query id=\"6\" name=\"silent.json\"><request/><response/></query></utrelk_queries>";

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed login
  // still returns the session, so callers check for null and, where it matters, isLoggedIn.
  std::shared_ptr<TrelkSession> loggedIn() {
    std::shared_ptr<TrelkSession> session = TrelkSession::create();
    EXPECT_TRUE(session);
    if (!session) return session;
    int event = 0;
    EXPECT_TRUE(session->login(kUser, kPassword, event, false, nullptr, 0)) << event;
    return session;
  }

  // One login and logout, so that the process-wide pools a client peer starts are there before
  // a test counts threads.
  void warmUp() {
    // The session is local, so it is gone when warmUp returns and does not count in a later
    // baseline.
    std::shared_ptr<TrelkSession> session = loggedIn();
    if (session) {
      EXPECT_TRUE(session->logout());
    }
  }

  static std::vector<std::string> actorIds(const boost::shared_ptr<ClientPeer>& peer) {
    std::vector<std::string> ids;
    for (const Json::Value& entry : peer->getAutomataList()->dumpAsJson()) ids.push_back(entry["aid"].asString());
    return ids;
  }

  // Declared before the directories and so destroyed after them, which keeps the capture in place
  // while they are removed.
  ScopedCaptureLog log;
  TempDir home;
  TempDir resources;
};

// The peer number is a counter shared by sessions, and its start depends on the tests that ran
// before. The test therefore compares two logins with each other: after clientpeer-3 the next must
// be clientpeer-4.
TEST_F(TrelkSessionTest, ASelfSignedProfileLogsInAndEachPeerGetsTheNextNumber) {
  inLab([this] {
    std::shared_ptr<TrelkSession> first = loggedIn();
    ASSERT_TRUE(first && first->isLoggedIn());
    const boost::shared_ptr<ClientPeer> peer = first->getClientPeer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(Application::State::RUNNING, peer->state());
    std::smatch number;
    // The match results point into this string, and number[1] is read again after the second
    // login, so the name needs a variable that lives that long.
    const std::string name = peer->getName();
    ASSERT_TRUE(std::regex_match(name, number, std::regex("clientpeer-([0-9]+)"))) << name;
    const std::vector<std::string> ids = actorIds(peer);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "('C', 0, 0)"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "('d', 1, 0)"), ids.end());
    EXPECT_EQ(kUser, peer->getCertificate()->getUserId());

    std::shared_ptr<TrelkSession> second = loggedIn();
    ASSERT_TRUE(second && second->getClientPeer());
    EXPECT_EQ("clientpeer-" + std::to_string(std::stoi(number[1]) + 1), second->getClientPeer()->getName());
    std::string email;
    second->getLastUsedEmail(email);
    EXPECT_EQ(kUser, email);
  });
}

// One session goes through the failures in turn, so it must stay usable after each. The three
// cases fail at different stages: no stored profile, a key that does not open, and a certificate
// whose root is not in the user data directory.
TEST_F(TrelkSessionTest, FailedLoginsNameTheirEventAndLeaveNoPeer) {
  inLab([this] {
    storeSignedProfile();
    warmUp();
    std::shared_ptr<TrelkSession> session = TrelkSession::create();
    ASSERT_TRUE(session);
    // Baseline without a peer. Taken before warmUp, it would miss the lasting pools and the
    // comparisons below could not match.
    const size_t before = processThreadCount();
    struct Case {
      const char* user;
      const char* password;
      int event;
    } const cases[] = {
        {"nobody@example.test", kPassword, Event::CERT_ID_NOT_FOUND},
        {kUser, "wrong", Event::CERT_INVALID_PSW},
        {kSigned, kPassword, Event::CANNOT_VERIFY_CLIENT_CERTIFICATE},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.user);
      int event = 0;
      EXPECT_FALSE(session->login(c.user, c.password, event, false, nullptr, 0));
      EXPECT_EQ(c.event, event);
      EXPECT_FALSE(session->isLoggedIn());
      EXPECT_FALSE(session->getClientPeer());
      std::string email;
      session->getLastUsedEmail(email);
      // The address is remembered for failed logins as well, not just for successful ones.
      EXPECT_EQ(c.user, email);
      EXPECT_TRUE(log->waitFor(Event::name(c.event)));
      // A peer made for the login is gone with all its threads.
      EXPECT_TRUE(waitUntil([&] { return processThreadCount() == before; }, 5000)) << processThreadCount();
    }
    EXPECT_TRUE(log->waitFor("Login of nobody@example.test failed (1000100): CERT_ID_NOT_FOUND"));
    // A user data directory that cannot be made: below a plain file.
    Environment::accessInstance(false)->setTrelkUserDataDir((home / "trelk_config.ini/data").string());
    int event = 0;
    EXPECT_FALSE(session->login(kUser, kPassword, event, false, nullptr, 0));
    EXPECT_EQ(Event::DATA_DIR_ACCESS_ERROR, event);
    EXPECT_FALSE(session->isLoggedIn());
    // The directory must be back before the next login, which reads both the profile and its root
    // from there.
    Environment::accessInstance(false)->setTrelkUserDataDir(home.str());
    // With its root in "roots" the CA-signed profile logs in.
    writeFile((home / "roots/ca.crt").string(), certToPem(remoteCerts().ca.cert()));
    EXPECT_TRUE(session->login(kSigned, kPassword, event, false, nullptr, 0)) << event;
    EXPECT_TRUE(session->logout());
    // Pending lines have to arrive first, otherwise the password search could pass on an
    // incomplete log.
    EXPECT_TRUE(log->flush());
    for (const CaptureLog::Line& line : log->lines()) EXPECT_EQ(std::string::npos, line.text.find(kPassword));
  });
}

// A login on a logged-in session has two forms. Without force it succeeds and changes nothing,
// neither peer nor key; with force it stops the old peer, starts another and renews the key, which
// makes the old key invalid.
TEST_F(TrelkSessionTest, ReloginKeepsThePeerForceMakesANewOneLogoutOnce) {
  inLab([this] {
    warmUp();
    std::shared_ptr<TrelkSession> session = loggedIn();
    ASSERT_TRUE(session);
    // Counted with one peer running, so the same number is expected once the forced login has
    // replaced it.
    const size_t withOnePeer = processThreadCount();
    boost::shared_ptr<ClientPeer> first = session->getClientPeer();
    const std::string key = session->getSessionKey();
    int event = 0;
    ASSERT_TRUE(session->login(kUser, kPassword, event, false, nullptr, 0));
    EXPECT_EQ(first, session->getClientPeer());
    EXPECT_EQ(key, session->getSessionKey());

    ASSERT_TRUE(session->login(kUser, kPassword, event, true, nullptr, 0)) << event;
    const boost::shared_ptr<ClientPeer> second = session->getClientPeer();
    ASSERT_TRUE(second);
    // The test still holds the old peer, so the new one cannot have been given the same address
    // and the pointer comparison is meaningful.
    EXPECT_NE(first, second);
    // There is no wait here: the old peer has to be stopped by the time login returns.
    EXPECT_EQ(Application::State::STOPPED, first->state());
    // The old peer's threads end with it: one peer's threads again.
    first.reset();
    EXPECT_TRUE(waitUntil([&] { return processThreadCount() == withOnePeer; }, 5000)) << processThreadCount();
    const std::string renewed = session->getSessionKey();
    EXPECT_NE(key, renewed);
    EXPECT_TRUE(isLowerHex(renewed)) << renewed;
    EXPECT_TRUE(session->checkSessionKey(renewed));
    EXPECT_FALSE(session->checkSessionKey(key));

    EXPECT_TRUE(session->logout());
    EXPECT_EQ(Application::State::STOPPED, second->state());
    // The first logout removed the peer, so a second one has nothing to end and reports false. An
    // abort without a peer does the same.
    EXPECT_FALSE(session->logout());
    EXPECT_FALSE(session->isLoggedIn());
    EXPECT_FALSE(session->abortPendingConnection(1));
    // The key stays the one of the last login.
    EXPECT_EQ(renewed, session->getSessionKey());
  });
}

TEST_F(TrelkSessionTest, AnAbortEndsAFactoryConnectToASilentBasestation) {
  inLab([this] {
    LoopbackBasestation bs(basestation());
    // The basestation receives requests but does not reply, so the connect stays pending until it
    // is aborted or times out.
    bs.setAnswering(false);
    ASSERT_TRUE(bs.start());
    std::shared_ptr<TrelkSession> session = loggedIn();
    ASSERT_TRUE(session);
    FramingConnectionAdapterFactory connections(session);
    boost::shared_ptr<AbstractConnection> out;
    int error = 0;
    // Written by the worker and read after create.get(), which orders the two accesses, so no lock
    // is needed.
    std::chrono::steady_clock::time_point ended;
    // launch::async forces a separate thread; a deferred call would not start until get and could
    // not be aborted. The future's destructor waits for the thread, so the captured locals outlive
    // it even when an ASSERT leaves early.
    auto create = std::async(std::launch::async, [&] {
      const bool ok = connections.createConnectionToHost(out, kDevice, error);
      ended = std::chrono::steady_clock::now();
      return ok;
    });
    // An abort that comes before the connect has started would find nothing pending, so the test
    // first waits until the basestation has received something.
    ASSERT_TRUE(bs.waitFor([](const auto& received, const auto&) { return !received.empty(); }, 5000));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(connections.abortPendingConnectionRequests());
    ASSERT_EQ(std::future_status::ready, create.wait_for(std::chrono::seconds(5)));
    EXPECT_FALSE(create.get());
    EXPECT_EQ(Event::USER_ABORT, error);
    EXPECT_FALSE(out);
    // Measured from just before the abort to the moment the connect returned on its own thread, so
    // the time this thread needs to wake up is not included.
    EXPECT_LT(msBetween(asked, ended), 200);
    session.reset();
    bs.stop();
  });
}

TEST_F(TrelkSessionTest, LocalSharedSecretsArriveByteExactAndSecretsStayOutOfTheLog) {
  inLab([this] {
    // Switches on the full log output, so that the search for secrets below also covers the most
    // detailed lines.
    Log::enableString("*.all", __FILE__, __LINE__);
    std::shared_ptr<TrelkSession> session = loggedIn();
    ASSERT_TRUE(session);
    std::string keyId(16, '\0');
    std::string key(16, '\0');
    for (size_t i = 0; i < 16; ++i) {
      // The id contains a zero byte at the start and reaches 255 at i = 15, so a copy that treats
      // it as C text would cut it short.
      keyId[i] = static_cast<char>(i * 17);          // 0x00 ... 0xff
      // The cast keeps the low byte: for i = 15 the product 435 gives 0x116 after the XOR and is
      // stored as 0x16.
      key[i] = static_cast<char>(0xA5 ^ (i * 29));
    }
    ASSERT_TRUE(session->setLocalSharedSecret(kDevice, keyId, key));
    const boost::optional<LocalConnectionPsk> psk = session->getClientPeer()->getSharedKey(kDevice);
    ASSERT_TRUE(psk);
    EXPECT_EQ(keyId, std::string(psk->keyId.begin(), psk->keyId.end()));
    EXPECT_EQ(key, std::string(psk->key.begin(), psk->key.end()));
    // Both parts must be exactly 16 bytes: an id of 15 bytes is refused here, a key of 17 on the
    // next line.
    EXPECT_FALSE(session->setLocalSharedSecret(kDevice, keyId.substr(1), key));
    EXPECT_FALSE(session->setLocalSharedSecret(kDevice, keyId, key + "x"));
    EXPECT_TRUE(session->logout());
    // The secret is kept with the client peer, so after the logout there is nowhere to store it.
    EXPECT_FALSE(session->setLocalSharedSecret(kDevice, keyId, key));

    ASSERT_TRUE(log->flush());
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (char c : key) {
      // char may be signed, so without the cast a byte such as 0xA5 could give a negative index.
      // It becomes "a5".
      hex += kDigits[static_cast<uint8_t>(c) >> 4];
      hex += kDigits[static_cast<uint8_t>(c) & 0xF];
    }
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string tail = key.substr(8);  // no log line holds even half of the key
    for (const CaptureLog::Line& line : log->lines()) {
      EXPECT_EQ(std::string::npos, line.text.find(tail));
      EXPECT_EQ(std::string::npos, line.text.find(kPassword)) << line.text;
      // Sixteen hex digits are the first eight bytes of the key. Together with the raw tail, this
      // catches half a key in raw, lower case or upper case form.
      EXPECT_EQ(std::string::npos, line.text.find(hex.substr(0, 16))) << line.text;
      EXPECT_EQ(std::string::npos, line.text.find(upper.substr(0, 16))) << line.text;
    }
    EXPECT_TRUE(log->waitFor("Local shared secret set for " + std::string(kDevice)));
  });
}

// Thread 0 logs in normally and thread 1 with force, thread 2 logs out, and the others use the
// peer, the key, the managers and the cache in between. A login may race with a logout but must
// never fail, and after the last logout no thread may be left over.
TEST_F(TrelkSessionTest, EightThreadsMixLoginsLogoutsAndReaders) {
  inLab([this] {
    warmUp();
    std::shared_ptr<TrelkSession> session = TrelkSession::create();
    ASSERT_TRUE(session);
    const size_t before = processThreadCount();
    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const std::string keyId(16, 'i');
        const std::string secret(16, 's');
        while (!stop) {
          switch (t) {
            case 0:
            case 1: {
              int event = 0;
              if (session->login(kUser, kPassword, event, t == 1, nullptr, 0)) {
                ++logins;
              } else {
                ++failures;
              }
              break;
            }
            case 2:
              (void)session->logout();
              // Spaces the logouts out, so that the other threads also meet a session that is
              // logged in.
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              break;
            case 3:
              (void)session->setLocalSharedSecret(kDevice, keyId, secret);
              (void)session->abortPendingConnection(7);
              break;
            case 4:
              // The peer may be null between a logout and the next login. The copied pointer keeps
              // it alive during getName even if another thread replaces it at that moment.
              if (boost::shared_ptr<ClientPeer> peer = session->getClientPeer()) (void)peer->getName();
              (void)session->isLoggedIn();
              break;
            case 5:
              (void)session->checkSessionKey(session->getSessionKey());
              break;
            case 6: {
              std::string email;
              session->getLastUsedEmail(email);
              (void)session->htmlDDManager();
              break;
            }
            default:
              (void)session->utrelkConnectionManager();
              session->clearConnections();
              break;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(logins.load(), 0);
    // Without this check a login broken by a concurrent logout would go unnoticed, since the loops
    // simply carry on.
    EXPECT_EQ(0, failures.load());
    (void)session->logout();
    EXPECT_FALSE(session->isLoggedIn());
    EXPECT_TRUE(waitUntil([&] { return processThreadCount() == before; }, 5000)) << processThreadCount();
  });
}

// No logout is called: the end of the session object itself has to stop the peer and its threads.
TEST_F(TrelkSessionTest, DroppingALoggedInSessionEndsItsPeer) {
  inLab([this] {
    warmUp();
    const size_t before = processThreadCount();
    std::shared_ptr<TrelkSession> session = loggedIn();
    ASSERT_TRUE(session);
    // A weak pointer watches the peer without prolonging its life; a shared one would keep it from
    // ending.
    boost::weak_ptr<ClientPeer> peer = session->getClientPeer();
    const auto dropped = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_TRUE(waitUntil([&] { return peer.expired() && processThreadCount() == before; }, 2000))
        << processThreadCount() << " threads, " << before << " before";
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(2));
  });
}

// The refresher checks the driver of the first call: it asks the cached connection of the host,
// which holds it while the test lets go of the session, so the refresher ends the session.
TEST_F(TrelkSessionTest, ASessionTheRefresherDropsEndsItsPeerOnThatThread) {
  inLab([this] {
    // No server for "h": the default bundle stands in.
    boost::filesystem::create_directories(resources / "skins/trelk");
    makeDriverBundle(resources / "work", (resources / "skins/trelk/default_html_dd.zip").string(), {"get_name"});
    warmUp();
    const size_t before = processThreadCount();
    std::shared_ptr<TrelkSession> session = loggedIn();
    ASSERT_TRUE(session);
    auto gate = std::make_shared<FakeDeviceConnection>("", "", true);
    // Cached under "h", the host of the URL below, so the refresher finds this connection instead
    // of opening one.
    session->utrelkConnectionManager()->addConnection("h", gate);
    int error = 0;
    std::string message;
    ASSERT_TRUE(session->htmlDDManager()->getHtmlDeviceDriver("trelk://h/get_name", error, message))
        << error << " " << message;
    // The session may be released only once the refresher is inside the connection. From then on
    // the refresher holds a reference of its own, which the weak pointer check below confirms.
    ASSERT_TRUE(gate->waitEntered());
    boost::weak_ptr<ClientPeer> peer = session->getClientPeer();
    std::weak_ptr<TrelkSession> weak = session;
    session.reset();
    EXPECT_FALSE(weak.expired());
    const auto opened = std::chrono::steady_clock::now();
    // Lets the refresher return and give up the last reference, so session, driver manager and
    // peer come down on the refresher's thread. A teardown that waited for that same thread to
    // finish would hang and run into the limit below.
    gate->open();
    EXPECT_TRUE(waitUntil([&] { return weak.expired() && peer.expired() && processThreadCount() == before; }, 5000))
        << processThreadCount() << " threads, " << before << " before";
    EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(5));
    EXPECT_TRUE(log->waitFor("+HtmlDDManager dtor"));
    EXPECT_TRUE(log->waitFor("Logging out of clientpeer-"));
  });
}

// Gathers the outputs of one invoke, so that a call can also be returned from another thread as a
// single value.
struct Call {
  bool ok = false;
  std::string json;
  int error = 0;
  std::string message;
};

Call call(RpcManager& rpc, const std::string& query) {
  Call c;
  c.ok = rpc.invoke(std::string("trelk://") + kDevice + "/" + query + "?", c.json, c.error, c.message);
  return c;
}

// The counters of device and basestation tell reuse from a new connect. A connection opened under
// one login must not serve another, so requests, connects and handshakes all stand at 2 after the
// second user's call.
TEST_F(TrelkSessionTest, ALogoutClosesTheCachedConnectionsAndTheNextProfileConnectsAfresh) {
  withDevice([](TrelkSession& session, RpcManager& rpc, LoopbackDevice& device, LoopbackBasestation& bs) {
    int event = 0;
    ASSERT_TRUE(session.login(kSigned, kPassword, event, false, nullptr, 0)) << event;
    const Call first = call(rpc, "get_name.json");
    ASSERT_TRUE(first.ok) << first.error << " " << first.message;
    EXPECT_NE(std::string::npos, first.json.find("Lamp")) << first.json;
    ASSERT_EQ(1u, device.requests().size());
    // This reference keeps the wrapper alive after the cache has dropped it, so the test can see
    // that the logout closed the connection and did not merely forget it.
    const std::shared_ptr<UTrelkConnectionWrapperInterface> cached =
        session.utrelkConnectionManager()->getConnection(kDevice);
    ASSERT_TRUE(cached);

    EXPECT_TRUE(session.logout());
    EXPECT_FALSE(session.utrelkConnectionManager()->getConnection(kDevice));
    EXPECT_FALSE(cached->isOpen());
    // Logged out, the call reaches nobody.
    const Call out = call(rpc, "get_name.json");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(Event::NOT_LOGGED_IN, out.error) << out.message;
    // Still the one request from before: the refused call did not get as far as the device.
    EXPECT_EQ(1u, device.requests().size());

    // Another profile's calls go over a connect of its own.
    ASSERT_TRUE(session.login(kOther, kPassword, event, false, nullptr, 0)) << event;
    const Call other = call(rpc, "get_name.json");
    ASSERT_TRUE(other.ok) << other.error << " " << other.message;
    EXPECT_EQ(2u, device.requests().size());
    EXPECT_EQ(2u, bs.connects().size());
    EXPECT_EQ(2u, device.handshakes());
    EXPECT_EQ(kOther, session.getClientPeer()->getCertificate()->getUserId());

    // A login that replaces the peer drops its connections as well.
    ASSERT_TRUE(session.login(kSigned, kPassword, event, true, nullptr, 0)) << event;
    // Asked before any new call is made, so the login itself must have emptied the cache. The next
    // call then needs a third connect.
    EXPECT_FALSE(session.utrelkConnectionManager()->getConnection(kDevice));
    ASSERT_TRUE(call(rpc, "get_name.json").ok);
    EXPECT_EQ(3u, bs.connects().size());
  });
}

// A logout has to wake a thread that is blocked on a device answer instead of leaving it to its
// timeout, here 120 seconds against a wait of 10.
TEST_F(TrelkSessionTest, ALogoutEndsACallWaitingForTheDeviceAtOnce) {
  withDevice([this](TrelkSession& session, RpcManager& rpc, LoopbackDevice& device, LoopbackBasestation&) {
    // Far longer than the test waits: only the logout can end the call.
    ASSERT_TRUE(Configuration::instance->updateItem(1, "timeoutRemoteMicroComplete=120000"));
    int event = 0;
    ASSERT_TRUE(session.login(kSigned, kPassword, event, false, nullptr, 0)) << event;
    // Opens the connection beforehand, so that the next call is waiting for an answer and not for
    // a connect when the logout comes.
    ASSERT_TRUE(call(rpc, "get_name.json").ok);
    auto silent = std::async(std::launch::async, [&] { return call(rpc, "silent.json"); });
    // The second request at the device shows that the silent call has been sent and is now
    // waiting.
    ASSERT_TRUE(waitUntil([&] { return device.requests().size() >= 2; }, 10000));
    EXPECT_TRUE(session.logout());
    ASSERT_EQ(std::future_status::ready, silent.wait_for(std::chrono::seconds(10)));
    const Call ended = silent.get();
    EXPECT_FALSE(ended.ok);
    EXPECT_NE(0, ended.error);
    EXPECT_TRUE(log->waitFor("Logging out of clientpeer-"));
  });
}

// Without a namespace: nothing here logs in.
class TrelkSessionKeyTest : public ::testing::Test {
 protected:
  ScopedConfigurationLocated located;
  ScopedCaptureLog log;
};

// The check is exact in length and case, and each refusal writes one line that does not reveal the
// key.
TEST_F(TrelkSessionKeyTest, TheKeyIs64HexDigitsAndNearMissesAreRefusedWithOneLineEach) {
  std::shared_ptr<TrelkSession> session = TrelkSession::create();
  ASSERT_TRUE(session);
  const std::string key = session->getSessionKey();
  ASSERT_TRUE(isLowerHex(key)) << key;
  EXPECT_EQ(key, session->getSessionKey());
  // Another session gets a key of its own, so the key is not shared across the process.
  EXPECT_NE(key, TrelkSession::create()->getSessionKey());
  EXPECT_TRUE(session->checkSessionKey(key));

  std::string changed = key;
  // Swaps one digit for a different one: a 0 becomes 1, anything else becomes 0, so the copy
  // differs whatever the key is.
  changed[17] = changed[17] == '0' ? '1' : '0';
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == key) upper[0] = 'A';  // a key of digits only has no upper case of its own
  // One wrong digit, wrong case, empty, one digit too long and one too short.
  const std::string misses[] = {changed, upper, "", key + "0", key.substr(1)};
  size_t lines = 0;
  for (const std::string& miss : misses) {
    SCOPED_TRACE(miss);
    EXPECT_FALSE(session->checkSessionKey(miss));
    ++lines;
    EXPECT_TRUE(log->waitForCount("session key check failed", lines));
  }
  ASSERT_TRUE(log->flush());
  // Counted again after the flush: five refusals give five lines, so neither a double line nor one
  // from the accepted key can hide.
  EXPECT_EQ(lines, log->count("session key check failed"));
  for (const CaptureLog::Line& line : log->lines()) {
    EXPECT_EQ(std::string::npos, line.text.find(key.substr(0, 16))) << line.text;
  }
}

// A session without a strong key must not exist, so create returns null instead of falling back to
// something weaker. Once the scope has ended, it works again.
TEST_F(TrelkSessionKeyTest, AFailingStrongGeneratorGivesNoSession) {
  {
    ScopedFailingRandom failing;
    EXPECT_FALSE(TrelkSession::create());
  }
  EXPECT_TRUE(log->waitFor("No session: the random generator gave no session key"));
  EXPECT_TRUE(TrelkSession::create());
}

TEST_F(TrelkSessionKeyTest, EightThreadsGetOneConnectionCacheClearingClosesNothingAndTheManagerIsNamed) {
  std::shared_ptr<TrelkSession> session = TrelkSession::create();
  ASSERT_TRUE(session);
  // Holds the threads back until all are started, so that their first calls for the cache collide
  // as closely as possible.
  Gate start;
  std::vector<std::shared_ptr<UTrelkConnectionManager>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      (void)start.wait();
      // Each thread writes its own element of a vector that is already full size, and the results
      // are read after the joins, so no lock is needed.
      got[i] = session->utrelkConnectionManager();
    });
  }
  start.open();
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(got[0]);
  for (const auto& cache : got) EXPECT_EQ(got[0], cache);
  // The driver manager is named after the session: its refresh queue carries the name.
  ASSERT_TRUE(session->htmlDDManager());
  std::ostringstream name;
  // The name contains the session's address, so it is unique among living sessions and the count
  // below must be exactly 1.
  name << "HtmlDDManager-" << static_cast<const void*>(session.get());
  size_t named = 0;
  for (const Json::Value& queue : ConcurrentQueuePrintCacheDumpAsJson()) named += queue["name"].asString() == name.str();
  EXPECT_EQ(1u, named) << name.str();

  auto connection = std::make_shared<FakeDeviceConnection>("1", "");
  got[0]->addConnection("lamp", connection);
  // Clearing empties the cache but leaves both the cache object and the connections alone: the
  // same manager is returned afterwards and the close count stays 0. A logout, in contrast, closes
  // what was cached.
  session->clearConnections();
  EXPECT_FALSE(session->utrelkConnectionManager()->getConnection("lamp"));
  EXPECT_EQ(got[0], session->utrelkConnectionManager());
  EXPECT_EQ(0, connection->closes());
}

}  // namespace
}  // namespace trelk::test
