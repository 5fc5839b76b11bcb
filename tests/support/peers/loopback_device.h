#pragma once
// The device side of the loopback basestation: once a connect has reached CONNECTED_TO_CP it
// keys the data phase (initSharedKey(false); false fails the connect and nothing starts), then
// serves the connect's framing in the server role over a rendezvous on the UDP socket its IPX
// names, or over a relay of the pairing gateway the test runs, or both, and answers each request
// on tag 0 with reply(request) under the request's sequence number.
//
//     LoopbackDevice device(options);
//     ASSERT_TRUE(device.start());
//     basestationOptions.deviceIpx = device.ipx();
//     basestationOptions.connected = device.connectedHandler();
//
// One connect per device: a second one is refused. Its answering thread ends with stop(); stop
// the basestation first, so that no connect arrives while the device stops.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/packet/ipx_data.h"

namespace trelk {
class FacadeContextSP_CP;
class FallbackManager;
class Framing;
namespace udp {
class socket;
}

namespace test {

class LoopbackDevice {
 public:
  typedef std::vector<uint8_t> Bytes;
  typedef std::function<Bytes(const Bytes&)> Reply;

  struct Options {
    // The direct path: a rendezvous on the device's own socket.
    bool direct = true;
    // The pairing gateway the device's relay joins (unset: no relay).
    boost::asio::ip::tcp::endpoint gateway{boost::asio::ip::address_v4::any(), 0};
    bool tags = true;
    // Default: the request's bytes reversed.
    Reply reply;
  };

  explicit LoopbackDevice(Options options);
  // stop().
  ~LoopbackDevice();
  LoopbackDevice(const LoopbackDevice&) = delete;
  LoopbackDevice& operator=(const LoopbackDevice&) = delete;

  // Opens the device's UDP socket; false when it cannot be bound.
  [[nodiscard]] bool start();
  void stop();

  // The IPX data the basestation states for the device: its socket on 127.0.0.1.
  IPXdata ipx() const;
  // For LoopbackBasestation::Options::connected.
  std::function<void(const boost::shared_ptr<FacadeContextSP_CP>&)> connectedHandler();

  // The connect's framing, once served; empty before or when keying failed.
  std::shared_ptr<Framing> framing() const;
  bool keyingFailed() const { return keyingFailed_; }
  size_t answered() const { return answered_; }

 private:
  void connected(const boost::shared_ptr<FacadeContextSP_CP>& context);
  void serve();

  const Options options_;
  std::shared_ptr<udp::socket> socket_;
  uint16_t port_ = 0;
  std::unique_ptr<FallbackManager> relays_;
  mutable std::mutex mutex_;
  std::shared_ptr<Framing> framing_;
  bool taken_ = false;
  std::atomic<bool> keyingFailed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

}  // namespace test
}  // namespace trelk
