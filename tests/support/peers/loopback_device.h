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
// One connect per device: a second one is refused, unless Options::reconnect lets it replace the
// first (whose framing is closed and whose socket is opened again on the same port). The
// answering thread ends with stop(); stop the basestation first, so that no connect arrives
// while the device stops.
//
// The request table answers by query id (a request's first 4 bytes, big-endian) instead of
// reply: with bytes, with a device exception carrying bytes (an exception packet, whose first 4
// bytes are the code), or not at all. Every request on tag 0 is recorded.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/packet/ipx_data.h"
#include "util/clock.h"

namespace trelk {
class CryptoHelper;
class FacadeContextSP_CP;
class FallbackManager;
class Framing;
class Transceiver;
namespace udp {
class socket;
}

namespace test {

class LoopbackDevice {
 public:
  typedef std::vector<uint8_t> Bytes;
  typedef std::function<Bytes(const Bytes&)> Reply;

  struct Answer {
    enum Kind { REPLY, EXCEPTION, SILENCE };
    Kind kind = REPLY;
    Bytes bytes;
  };
  struct Request {
    Bytes bytes;
    uint16_t sequence = 0;
    std::chrono::steady_clock::time_point at;
  };

  struct Options {
    // The direct path: a rendezvous on the device's own socket.
    bool direct = true;
    // The pairing gateway the device's relay joins (unset: no relay).
    boost::asio::ip::tcp::endpoint gateway{boost::asio::ip::address_v4::any(), 0};
    bool tags = true;
    // Default: the request's bytes reversed.
    Reply reply;
    // A second connect replaces the first (direct path only).
    bool reconnect = false;
    // The clock of the framing it serves (and of its rendezvous); requests are stamped on it.
    std::shared_ptr<::trelk::Clock> clock = realClock();
  };

  explicit LoopbackDevice(Options options);
  // stop().
  ~LoopbackDevice();
  LoopbackDevice(const LoopbackDevice&) = delete;
  LoopbackDevice& operator=(const LoopbackDevice&) = delete;

  // Opens the device's UDP socket; false when it cannot be bound.
  [[nodiscard]] bool start();
  void stop();

  // The IPX data the basestation states for the device: its socket on `at`. The client's own
  // address should be the same: a rendezvous whose two sides see different address pairs may end
  // on a different path at each side.
  IPXdata ipx(const boost::asio::ip::address& at = boost::asio::ip::address_v4::loopback()) const;
  // For LoopbackBasestation::Options::connected.
  std::function<void(const boost::shared_ptr<FacadeContextSP_CP>&)> connectedHandler();

  // The connect's framing, once served; empty before or when keying failed.
  std::shared_ptr<Framing> framing() const;
  bool keyingFailed() const { return keyingFailed_; }
  size_t answered() const { return answered_; }

  // Answers requests of that query id so from now on.
  void answer(uint32_t queryId, Answer answer);
  std::vector<Request> requests() const;
  // Connects that reached the device.
  size_t handshakes() const { return handshakes_; }

 private:
  void connected(const boost::shared_ptr<FacadeContextSP_CP>& context);
  // Ends the answering thread and closes the framing; false when the socket cannot be opened again.
  bool replaceServed();
  [[nodiscard]] bool openSocket(uint16_t port);
  void serve();
  void sendException(const Bytes& bytes, uint16_t sequence);

  const Options options_;
  std::shared_ptr<udp::socket> socket_;
  uint16_t port_ = 0;
  std::unique_ptr<FallbackManager> relays_;
  mutable std::mutex mutex_;
  std::shared_ptr<Framing> framing_;
  std::shared_ptr<Transceiver> udp_;
  std::shared_ptr<CryptoHelper> crypto_;
  std::map<uint32_t, Answer> table_;
  std::vector<Request> requests_;
  bool taken_ = false;
  std::atomic<size_t> handshakes_{0};
  std::atomic<bool> serving_{false};
  std::mutex threadMutex_;  // joins and starts of thread_
  std::atomic<bool> keyingFailed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

}  // namespace test
}  // namespace trelk
