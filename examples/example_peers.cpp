/*
 * Plays the far side of the example on one address: a device, its basestation and a mute STUN
 * socket. The constructor already picks the basestation's port, because prepareHome writes it into
 * the client's configuration before start binds it. start then brings up the STUN socket, the
 * device and the basestation in that order, each step ending the start when it fails. What had
 * started by then keeps running until stop or the destructor.
 */
#include "example_peers.h"

#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "base/static_resources.h"
#include "crypto/certificate.h"
#include "support/peers/example_functions.h"
#include "support/test_certs.h"

namespace fs = boost::filesystem;

namespace trelk {
namespace example {

const char kDevice[] = "dev1.example.test";
const char kStunName[] = "stun.example.test";
const char kNamespaceAddress[] = "198.18.0.1";
const char kDeviceName[] = "Example device dev1";

namespace {

constexpr int kMaxConnectTimeMs = 8000;

boost::asio::ip::address namespaceAddress() {
  return boost::asio::ip::make_address(kNamespaceAddress);
}

// Binding to port 0 lets the system choose; the probe socket closes on return, so the basestation
// can bind the number later. Any failure gives 0, which start() reports, as a constructor has no
// status to return.
uint16_t freeUdpPort() {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::udp::socket socket(io);
  socket.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(boost::asio::ip::udp::endpoint(namespaceAddress(), 0), ec);
  return ec ? 0 : socket.local_endpoint(ec).port();
}

}  // namespace

bool writeText(const fs::path& file, const std::string& text) {
  boost::system::error_code ec;
  // The result is not looked at: if the folder is missing afterwards, opening the file fails and
  // the final check reports it.
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first pushes the buffered bytes out, so a failed open or write shows in the stream's
  // state before it is turned into the result.
  return static_cast<bool>(out.flush());
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// sigwait takes a pending signal without running a handler, which works only while the signals are
// blocked in every thread.
int waitForStopSignal() {
  const sigset_t set = stopSignals();
  int received = 0;
  (void)sigwait(&set, &received);
  return received;
}

ExamplePeers::ExamplePeers(const PeerOptions& options)
    : options_(options),
      ca_("Trelk Example Root"),
      basestationKey_(test::makeRsaKey(1024)),
      basestationPort_(freeUdpPort()),
      silentStun_(stunIo_) {
  // Empty options are replaced here once, so prepareHome can write both values without checking
  // them.
  if (options_.stunServer.empty()) options_.stunServer = kNamespaceAddress;
  if (options_.stunServerName.empty()) options_.stunServerName = kStunName;
}

ExamplePeers::~ExamplePeers() { stop(); }

bool ExamplePeers::prepareHome(const fs::path& home, const std::string& extraConfig,
                               std::string& error) {
  std::ostringstream s;
  // The port is the one start() gives the basestation, so the same object must do both.
  s << "controllerUDPPorts=" << basestationPort_ << "\n"
    << "disableWebsocketHandshake=true\n"
    << "disableLocalDiscovery=true\n"
    << "disableFallback=true\n"
    << "disableReachabilityProbe=true\n"
    << "stunServer=" << options_.stunServer << "\n"
    << "stunServerDNS=" << options_.stunServerName << "\n"
    << "maxConnectTimeCP=" << kMaxConnectTimeMs << "\n"
    << "deviceDriverInstallation=force-default\n"
    << extraConfig;
  if (!writeText(home / "trelk_config.ini", s.str())) {
    error = "writing " + (home / "trelk_config.ini").string();
    return false;
  }
  // The example CA signs the basestation's certificate: the home trusts it.
  if (!writeText(home / "roots" / "example-ca.crt", test::certToPem(ca_.cert()))) {
    error = "writing the example CA into " + (home / "roots").string();
    return false;
  }
  return true;
}

bool ExamplePeers::start(std::string& error) {
  if (basestationPort_ == 0) {
    error = std::string("no UDP port free on ") + kNamespaceAddress +
            " (run through examples/run-in-namespace.sh)";
    return false;
  }
  boost::system::error_code ec;
  silentStun_.open(boost::asio::ip::udp::v4(), ec);
  // Bound but never read: requests reach an open port and meet silence. With no socket there, the
  // system would typically answer with an ICMP port unreachable, and the client could fail at once
  // instead of timing out.
  if (!ec) silentStun_.bind({namespaceAddress(), kStunPort}, ec);
  if (ec) {
    error = "STUN server on " + std::string(kNamespaceAddress) + ": " + ec.message();
    return false;
  }
  // The device comes first because the basestation's options below take its address and its
  // connection handler.
  if (options_.device) {
    test::LoopbackDevice::Options deviceOptions;
    deviceOptions.reply = test::exampleFunctions(kDeviceName);
    device_.reset(new test::LoopbackDevice(deviceOptions));
    if (!device_->start()) {
      error = "starting the device";
      return false;
    }
  }
  if (options_.basestation) {
    test::LoopbackBasestation::Options b;
    // The EVPPkeyPtr built below frees one reference of its own. The extra one taken here keeps
    // basestationKey_ valid; without it both handles would free the same key.
    EVP_PKEY_up_ref(basestationKey_.get());
    b.certificate =
        std::make_shared<Certificate>(X509Ptr(ca_.issue({kDevice, "", {}}, basestationKey_.get())),
                                      EVPPkeyPtr(basestationKey_.get()), Certificate::TYPE_X509);
    b.udp.push_back({boost::asio::ip::udp::endpoint(namespaceAddress(), basestationPort_), true});
    b.dataCode = kDataCode;
    b.stunServer = {namespaceAddress(), kStunPort};
    // Clients whose certificates the engine's built-in roots issued.
    b.clientRoot = Certificate::createFromPemString(ca2016crt);
    PeerCapability capability;
    capability.set(0, 0x3B, 0xFFF);
    b.firstCapability = capability;
    b.connectCapability = capability;
    // With no device these two options keep their defaults, and the basestation still starts.
    if (device_) {
      // On the namespace's address, which the client finds as its own: both sides of the
      // rendezvous then see the same address pair.
      b.deviceIpx = device_->ipx(namespaceAddress());
      b.connected = device_->connectedHandler();
    }
    basestation_.reset(new test::LoopbackBasestation(b));
    if (!basestation_->start()) {
      error = "starting the basestation";
      return false;
    }
  }
  return true;
}

// The basestation stops before the device whose handler it was given. The pointers stay set, so
// the accessors still return the stopped peers. The destructor calls this again after an explicit
// stop; the error_code form of close reports a failure there instead of throwing.
void ExamplePeers::stop() {
  if (basestation_) basestation_->stop();
  if (device_) device_->stop();
  boost::system::error_code ec;
  silentStun_.close(ec);
}

}  // namespace example
}  // namespace trelk
