#pragma once
// A basestation for tests: the answering side of the connect handshake (FacadeContextSP_CP) on
// chosen UDP endpoints and on a websocket server, with a chosen certificate, the capability set
// each answer states, the STUN endpoint, the gateways and the device's IPX data it names. Every
// listener is a basestation of its own: a connect asked on two of them runs two handshakes.
//
// It records every datagram and websocket message it receives, answering or not. Once a connect
// has reached CONNECTED_TO_CP it hands the finished handshake context to `connected` (the device
// side, LoopbackDevice), once per connect.
//
// The UDP listeners run on a thread of their own; websocket messages complete on the shared
// io-service pool. One mutex guards the records and the contexts; no callback runs under it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/packet/ipx_data.h"
#include "comm/packet/peer_capability.h"

namespace trelk {
class Certificate;
class FacadeContextSP_CP;
class Packet;
class WebsocketServerConnection;
class WebsocketServerManager;

namespace test {

class LoopbackBasestation {
 public:
  typedef std::vector<uint8_t> Bytes;
  typedef std::chrono::steady_clock::time_point TimePoint;

  struct Listener {
    boost::asio::ip::udp::endpoint at;
    // False: only records what it receives.
    bool answers = true;
  };

  struct Options {
    // The basestation's certificate with its private key.
    std::shared_ptr<Certificate> certificate;
    std::vector<Listener> udp;
    // A websocket listener on this port (0: none), answering or only recording.
    uint16_t websocketPort = 0;
    bool websocketAnswers = true;
    // The server part of the TSI the answers carry.
    uint32_t serverPart = 77;
    // The first answer leaves this long after the request that it answers.
    std::chrono::milliseconds answerDelay{0};
    // The first answers wait until releaseHeld() (a test on its own clock says when they leave).
    bool holdFirstAnswers = false;
    // Refuses the first request with this NOTIFY code instead of answering it (0: accepts).
    uint32_t firstNotify = 0;
    // The capability sets the CP_REQ_SP answer and the CP_CONN_SP answer state; none: the
    // answer carries no CAPABILITY payload.
    boost::optional<PeerCapability> firstCapability;
    boost::optional<PeerCapability> connectCapability;
    // The device's data code, stated with the first answer's capabilities (0: none stated).
    uint16_t dataCode = 0;
    boost::asio::ip::udp::endpoint stunServer;
    boost::asio::ip::tcp::endpoint gateway{boost::asio::ip::address_v4::any(), 0};
    std::string gatewayWebsocketUrl;
    // The device's IPX data in the CP_CONN_SP answer.
    IPXdata deviceIpx;
    // A client certificate is accepted when this root issued it; none: every client is accepted.
    std::shared_ptr<Certificate> clientRoot;
    // Called once per connect that reached CONNECTED_TO_CP, on a listener's thread.
    std::function<void(const boost::shared_ptr<FacadeContextSP_CP>&)> connected;
  };

  // One received datagram or websocket message.
  struct Received {
    // Index into Options::udp; udp.size() for the websocket.
    size_t listener = 0;
    boost::asio::ip::udp::endpoint from;
    Bytes bytes;
    TimePoint at;
    uint8_t type() const { return bytes.size() > 8 ? bytes[8] : 0; }
  };

  // One datagram or message sent.
  struct Sent {
    size_t listener = 0;
    Bytes bytes;
    TimePoint at;
    uint8_t type() const { return bytes.size() > 8 ? bytes[8] : 0; }
  };

  explicit LoopbackBasestation(Options options);
  // stop().
  ~LoopbackBasestation();
  LoopbackBasestation(const LoopbackBasestation&) = delete;
  LoopbackBasestation& operator=(const LoopbackBasestation&) = delete;

  // Binds every listener and starts; false when one cannot be bound or listened on.
  [[nodiscard]] bool start();
  // Idempotent; nothing is received or sent afterwards.
  void stop();

  // Off: every listener only records, whatever its options say; on: as the options say.
  void setAnswering(bool on);

  // First answers held so far (holdFirstAnswers); releaseHeld() sends them, and every later one at
  // once.
  size_t held() const;
  void releaseHeld();

  // The bound endpoint of a UDP listener.
  boost::asio::ip::udp::endpoint endpoint(size_t listener) const;
  size_t websocketListener() const { return options_.udp.size(); }

  std::vector<Received> received() const;
  std::vector<Sent> sent() const;
  // Waits until `enough` holds for the records, at most `ms`; returns whether it held.
  bool waitFor(const std::function<bool(const std::vector<Received>&, const std::vector<Sent>&)>& enough,
               int ms) const;
  // The handshake contexts of the connects that reached CONNECTED_TO_CP, in that order.
  std::vector<boost::shared_ptr<FacadeContextSP_CP>> connects() const;

 private:
  struct Socket;
  struct Link;
  typedef std::function<void(const Bytes&)> Reply;

  void receiveNext(const std::shared_ptr<Socket>& socket);
  void acceptNext();
  void receiveWebsocket(const std::shared_ptr<Link>& link);
  void handle(size_t listener, bool answers, const Bytes& bytes, const boost::asio::ip::udp::endpoint& from,
              const Reply& reply);
  // The answer to one request; empty when none is sent.
  Bytes answer(size_t listener, const std::shared_ptr<Packet>& packet, bool& first,
               boost::shared_ptr<FacadeContextSP_CP>& connected);
  void send(size_t listener, const Bytes& bytes, const Reply& reply);

  const Options options_;
  boost::asio::io_context io_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::thread thread_;
  boost::shared_ptr<WebsocketServerManager> websocket_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
  bool answering_ = true;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<Received> received_;
  std::vector<Sent> sent_;
  // Per listener and client part: the handshake of one connect.
  std::map<std::pair<size_t, uint32_t>, boost::shared_ptr<FacadeContextSP_CP>> contexts_;
  std::vector<boost::shared_ptr<FacadeContextSP_CP>> connects_;
  std::vector<std::shared_ptr<Link>> links_;
};

}  // namespace test
}  // namespace trelk
