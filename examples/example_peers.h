#pragma once
// The other side of the example's wire, played on this machine (test support, not the engine): a
// device that answers get_name.json and add.json, its basestation on 198.18.0.1 with a
// certificate from a CA made at run time, and a STUN server that never answers (the NAT
// analysis ends BLOCKED within its bound). Expects the names of examples/run-in-namespace.sh.
#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem/path.hpp>

#include "support/peers/loopback_basestation.h"
#include "support/peers/loopback_device.h"
#include "support/test_ca.h"

namespace trelk {
namespace example {

extern const char kDevice[];
extern const char kStunName[];
extern const char kNamespaceAddress[];
extern const char kDeviceName[];
// The device's data code, as its basestation states it.
constexpr uint16_t kDataCode = 8970;
constexpr uint16_t kStunPort = 3478;

// Writes the file (its folders made first); false when it cannot be written.
bool writeText(const boost::filesystem::path& file, const std::string& text);

// SIGINT and SIGTERM, the signals that end a serving run (Ctrl-C). Block them before any thread
// starts, so that only waitForStopSignal takes them; it answers the one that came.
sigset_t stopSignals();
int waitForStopSignal();

struct PeerOptions {
  bool basestation = true;
  bool device = true;
  std::string stunServer;      // empty: the namespace's address
  std::string stunServerName;  // empty: stun.example.test
};

class ExamplePeers {
 public:
  explicit ExamplePeers(const PeerOptions& options);
  ~ExamplePeers();
  ExamplePeers(const ExamplePeers&) = delete;
  ExamplePeers& operator=(const ExamplePeers&) = delete;

  // Prepares a user data directory for the engine: its trelk_config.ini (the basestation road
  // only, `extraConfig` lines after it) and the example CA among its roots. False with `error`.
  bool prepareHome(const boost::filesystem::path& home, const std::string& extraConfig,
                   std::string& error);
  // Starts the device and the basestation; false with `error` naming the step.
  bool start(std::string& error);
  void stop();

  uint16_t basestationPort() const { return basestationPort_; }
  test::LoopbackBasestation* basestation() { return basestation_.get(); }
  test::LoopbackDevice* device() { return device_.get(); }

 private:
  PeerOptions options_;
  test::VerifyingCa ca_;
  EVPPkeyPtr basestationKey_;
  uint16_t basestationPort_ = 0;
  boost::asio::io_context stunIo_;
  boost::asio::ip::udp::socket silentStun_;
  std::unique_ptr<test::LoopbackBasestation> basestation_;
  std::unique_ptr<test::LoopbackDevice> device_;
};

}  // namespace example
}  // namespace trelk
