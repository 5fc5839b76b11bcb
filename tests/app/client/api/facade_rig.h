#pragma once
// The engine started through the client API in a temporary home: a configuration file the test
// writes, the test CA's root and a client profile issued by it, and, for sessions, the remote
// connect tests' namespace with its loopback basestation. The engine's process-wide state (its
// facade, the log, the environment, the configuration) is shut down and reset around each test.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "app/client/api/trelk_client_facade.h"
#include "app/clientpeer/remote_connect_rig.h"
#include "base/environment.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace trelk::test {

inline const char* const kClient = "client@example.test";

// Keys every engine of these tests runs with: no LAN search, no probe, STUN and the basestation
// on loopback only.
inline std::map<std::string, std::string> loopbackKeys() {
  return {{"disableLocalDiscovery", "1"},     {"disableReachabilityProbe", "1"},
          {"disableWebsocketHandshake", "1"}, {"stunServer", "127.0.0.5"},
          {"stunServerDNS", "127.0.0.5"},     {"controllerUDPPorts", std::to_string(kPortA)}};
}

class FacadeTest : public RemoteConnectFixture {
 protected:
  // The engine reads its own configuration file: a fresh configuration, not yet located.
  FacadeTest() {
    (void)Environment::accessInstance(true);
    ScopedFreshConfiguration::renew();
  }
  ~FacadeTest() override {
    (void)TrelkClientFacade::shutdown();
    // Shut-down stopped the log; the next test finds one running, as a new process does.
    LogHandle::start();
    (void)Environment::accessInstance(true);
    ScopedFreshConfiguration::renew();
    ConfigurationAccess::markLocated();
  }

  std::string home() const { return (temp / "home").string(); }
  std::string inHome(const std::string& relative) const {
    return (temp / "home" / relative).string();
  }

  // trelk_config.ini in the home with these keys.
  void writeConfig(const std::map<std::string, std::string>& keys) const {
    boost::filesystem::create_directories(home());
    std::string text;
    for (const auto& key : keys) text += key.first + "=" + key.second + "\n";
    (void)writeFile(inHome("trelk_config.ini"), text);
  }

  // The test CA's root and the client's profile (certificate and unencrypted key) in the home.
  void writeClientProfile() const {
    boost::filesystem::create_directories(inHome("roots"));
    boost::filesystem::create_directories(inHome("users"));
    (void)writeFile(inHome("roots/test-ca.crt"), certToPem(remoteCerts().ca.cert()));
    X509Ptr cert(remoteCerts().ca.issue({"client", kClient, {}}, remoteCerts().clientKey.get()));
    (void)writeFile(inHome("users/client.crt"), certToPem(cert.get()));
    (void)writeFile(inHome("users/client.key"), keyToPem(remoteCerts().clientKey.get()));
  }

  // A home with the loopback keys (and `extra`) and the client's profile, started.
  void startEngine(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> keys = loopbackKeys();
    for (const auto& key : extra) keys[key.first] = key.second;
    writeConfig(keys);
    writeClientProfile();
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::startup(home()));
  }

  // A session of the client's profile.
  TrelkClientFacade::Handle openClient() {
    TrelkClientFacade::Handle handle = 0;
    int event = 0;
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::openSession(kClient, "", event, handle)) << event;
    return handle;
  }

  // What the engine logs from now on; shut-down deletes it with the other outputs.
  static CaptureLog& captureUntilShutdown() {
    auto* capture = new CaptureLog();
    EXPECT_TRUE(LogHandle::install(capture, true, __FILE__, __LINE__));
    return *capture;
  }

  TempDir temp;
};

}  // namespace trelk::test
