#pragma once
// The portal as tests meet it, for a body already running in a network namespace whose hosts
// file maps kPortalHost to 127.0.0.1: the web UI rig with the default skin (its basestation.txt
// naming kPortalHost), the configuration's portal domain "example.test", a test CA in
// <data>/roots/cacert.pem, and portal_peer.py on 127.0.0.1:443 with a leaf of that CA for
// kPortalHost. The reachability probe meets a greeting listener, or a closed port.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <json/reader.h>
#include <json/writer.h>
#include <json/value.h>

#include "base/configuration.h"
#include "support/file_text.h"
#include "support/free_port.h"
#include "support/network_namespace.h"
#include "support/server_process.h"
#include "support/source_dir.h"
#include "support/test_ca.h"
#include "support/test_certs.h"
#include "support/thread_registry.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {

class PortalRig {
 public:
  static constexpr const char* kPortalHost = "portal.example.test";
  enum class Probe { kAnswers, kClosed };

  static NetworkNamespaceOptions namespaceOptions() {
    NetworkNamespaceOptions options;
    options.hosts.push_back({kPortalHost, {"127.0.0.1"}});
    // An IPv4 address besides loopback: name lookups that ask for configured address families
    // (the probe's) find none on loopback alone.
    options.veths.push_back({"veth0", "198.18.0.1/24", "veth1", "", true});
    return options;
  }

  PortalRig() : rig(WebUiRig::Skins::kNone) {
    rig.provideSkinBundle();
    // Installs the default skin, then points it at the test portal.
    auto made = rig.context("trelk://self/x");
    made->ctx->renderPluginTemplate("version.tpt");
    writeFile((rig.data / "skins/trelk/templates/basestation.txt").string(), kPortalHost);
    Configuration::instance->setUrlPortalDomain("example.test");
    boost::filesystem::create_directories(rig.data / "roots");
    ca.writeFiles(peerFile("ca.crt"), peerFile("ca.key"));
    writeFile((rig.data / "roots/cacert.pem").string(), certToPem(ca.cert()));
    EVPPkeyPtr key = makeEcKey();
    X509Ptr leaf = ca.issue(CertSubject{kPortalHost, "", {}}, key.get(), -3600, 86400, false,
                            std::string("DNS:") + kPortalHost);
    writeFile(peerFile("leaf.crt"), certToPem(leaf.get()));
    writeFile(peerFile("leaf.key"), keyToPem(key.get()));
  }

  // Starts the portal on 443; the probe port answers or stays closed.
  bool start(Probe probe = Probe::kAnswers) {
    const unsigned short probePort = freePort();
    EXPECT_TRUE(ConfigurationAccess::impl().item(configkey::probeServicePort).setFromString(std::to_string(probePort)));
    const std::string script = test::testSourcePath("app/client/impl/portal/portal_peer.py");
    if (!peer.start({"python3", script, peerFile("leaf.crt"), peerFile("leaf.key"), peerFile("ca.crt"),
                     peerFile("ca.key"), peerDir.str(), "443", probe == Probe::kAnswers ? std::to_string(probePort) : "0"},
                    peerFile("peer.out"))) {
      return false;
    }
    return waitUntil([this] { return boost::filesystem::exists(peerFile("ready")); }, 20000);
  }

  // The next answer of path: status and body ("@PEM@" becomes the signed request).
  void reply(const std::string& path, int status, const std::string& body) {
    Json::Value value(Json::arrayValue);
    value.append(status);
    value.append(body);
    std::string name = path;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    writeFile(peerFile("reply" + name), Json::writeString(compact, value));
  }

  struct Request {
    std::string path;
    std::string body;
  };
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::istringstream lines(fileText(peerFile("requests")));
    std::string line;
    while (std::getline(lines, line)) {
      Json::Value value;
      std::istringstream in(line);
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) {
        out.push_back({value["path"].asString(), value["body"].asString()});
      }
    }
    return out;
  }

  std::string peerFile(const std::string& name) const { return (peerDir / name).string(); }
  std::string userFile(const std::string& name) const { return (rig.data / "users" / name).string(); }
  std::string deviceFile(const std::string& name) const { return (rig.data / "devices" / name).string(); }
  bool exists(const std::string& path) const { return boost::filesystem::exists(path); }
  // The files of a certificate folder ("users", "devices").
  std::vector<std::string> filesIn(const std::string& folder) const {
    std::vector<std::string> names;
    const auto dir = rig.data / folder;
    if (!boost::filesystem::is_directory(dir)) return names;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  WebUiRig rig;
  TempDir peerDir;
  VerifyingCa ca{"Portal Test Root", makeEcKey()};
  ServerProcess peer;
};

}  // namespace test
}  // namespace trelk
