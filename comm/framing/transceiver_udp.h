#pragma once
// The direct UDP carrier: one datagram per packet, towards one peer endpoint. Made by create with
// a socket of its own for a peer already known (connecting only fixes the endpoint), or by
// createOnSocket on the socket the connect handshake used, so that the NAT bindings the
// basestation and the device have seen stay in use: connecting then runs a hole punching, which
// yields the peer endpoint and possibly another socket.
//
// Only datagrams whose source is the peer endpoint (IPv4-mapped sources compared as IPv4) are
// handed to the framing; others are dropped and the receive goes on, so a stranger on the LAN or
// on the path cannot feed the framing.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include "comm/framing/connection_settings.h"
#include "comm/framing/transceiver.h"
#include "comm/packet/ipx_data.h"
#include "framework/net/udp_socket.h"
#include "util/clock.h"
#include "util/object_tracker.h"
#include "util/state_door.h"

namespace trelk {

class TrelkIoService;

class Rendezvous;

class TransceiverUDP : public Transceiver, public std::enable_shared_from_this<TransceiverUDP> {
  struct Key {};

 public:
  typedef boost::asio::ip::udp::endpoint Endpoint;
  typedef FramingCodes::connect_t connect_t;

  // A transceiver whose release by its last owner closes it. When the socket cannot be opened
  // or bound, "Failed to open udp socket." is logged and asyncConnect reports the error.
  // Its keep-alive values, and its rendezvous's settings, come from `settings` when asked for.
  static std::shared_ptr<TransceiverUDP> create(
      const std::string& name, bool tagSupported, Endpoint peer,
      ConnectionSettingsSource settings = configurationSettings());
  // A transceiver on an existing socket, which it takes over; asyncConnect runs a rendezvous with
  // the id between the two IPX data and succeeds with the endpoint and socket it concluded on.
  // The peer endpoint stays unset until then. A failed rendezvous closes the transceiver before
  // the handler learns of it. The rendezvous runs on `clock`.
  static std::shared_ptr<TransceiverUDP> createOnSocket(
      const std::string& name, std::shared_ptr<udp::socket> socket, const uint32_t& rendezvousId,
      bool tagSupported, const IPXdata& own, const IPXdata& peer,
      ConnectionSettingsSource settings = configurationSettings(),
      std::shared_ptr<Clock> clock = realClock());

  TransceiverUDP(Key, const std::string& name, bool tagSupported, Endpoint peer,
                 ConnectionSettingsSource settings);
  TransceiverUDP(Key, const std::string& name, std::shared_ptr<udp::socket> socket,
                 uint32_t rendezvousId, bool tagSupported, const IPXdata& own, const IPXdata& peer,
                 ConnectionSettingsSource settings, std::shared_ptr<Clock> clock);
  ~TransceiverUDP() override;

  connect_t connType() const override;
  bool isOpenConn() const override;
  bool isClosedConn() const override;
  int keepAliveInterval() const override;
  int keepAliveTimeOut() const override;
  std::shared_ptr<RendezvousStats> rendezvousStats() override;
  // 0 when handed to the socket, 2 once closed. Sends made on the executor (and those from
  // elsewhere while such a batch waits) are batched and go in one system call per batch, right
  // after the handler that made them; the order of the calls is kept, and a close sends what
  // waits first.
  int trSendPacket(std::shared_ptr<Packet> packet) override;
  FramingCodes::result_t canSendPacket() override { return FramingCodes::SUCCESS; }
  void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) override;
  // A waiting datagram from the peer (others are dropped on the way), by a non-blocking receive.
  size_t tryRecvPacket(uint8_t* buffer, size_t size) override;
  // Completes when the socket has a datagram to take, which it leaves there (a one-byte peek).
  bool asyncWaitPacket(RecvHandler& handler) override;
  void asyncConnect(ConnectHandler handler) override;
  // Receive and connect completions run on `executor` from then on, and the socket moves onto the
  // executor's io service (which must outlive the transceiver): its reactor runs there. Set before
  // the first connect or receive: operations of the socket pending then end aborted.
  void setExecutor(const SerialExecutor& executor) override;
  void trClose() override;

  // The bound local endpoint of the current socket (port 0 when unknown), for peers in tests and
  // logs.
  Endpoint localEndpoint() const;
  // The endpoint packets go to, IPv4 once connected.
  Endpoint peerEndpoint() const;
  // An IPv6 address carrying an IPv4 address (mapped or compatible) as plain IPv4.
  static Endpoint toIpv4(const Endpoint& e);

  enum State : int { MADE = 0, CONNECTED = 2, CLOSED = 3 };
  // MADE → CONNECTED; CLOSED from either, never left.
  static bool transitionAllowed(int from, int to);

 private:

  void startReceive(uint8_t* buffer, size_t size, RecvHandler handler);
  // The handler with "stopped", on the executor when one is set.
  void postStopped(RecvHandler handler);
  void connected(const boost::system::error_code& error, const std::shared_ptr<Rendezvous>& rendezvous,
                 const ConnectHandler& handler);
  std::shared_ptr<udp::socket> socket() const;
  // Runs `run` on the executor when one is set (at once when already on it), else on the pool.
  void complete(std::function<void()> run);
  static uint16_t boundPort(const udp::socket& socket);
  // The socket onto the executor's io service; a failure is logged (the socket is closed then).
  void moveOnto(const std::shared_ptr<udp::socket>& socket, const SerialExecutor& executor) const;
  // Asks for the settings' buffer sizes on an open socket; a refusal is logged, not fatal.
  void sizeBuffers(udp::socket& socket) const;
  static void closeSocket(const std::shared_ptr<udp::socket>& socket);
  // One datagram now; a full socket buffer sends it asynchronously, holding the packet.
  void sendNow(const std::shared_ptr<udp::socket>& s, const Endpoint& peer, const std::shared_ptr<Packet>& packet);
  void flush();
  void flushLocked();

  struct Outgoing {
    std::shared_ptr<Packet> packet;
    std::shared_ptr<udp::socket> socket;
    Endpoint peer;
  };
  // Most datagrams a batch holds before it goes at once.
  static constexpr size_t kBatchMost = 64;
  std::mutex batchMutex_;  // taken with no other lock of the transceiver held; held while a batch is sent
  std::vector<Outgoing> batch_;

  const int local_;
  const uint32_t rendezvousId_ = 0;
  const bool rendezvousFlag_;
  const IPXdata ownIpx_;
  const IPXdata peerIpx_;
  const ConnectionSettingsSource settings_;
  const std::shared_ptr<Clock> clock_ = realClock();  // the rendezvous's
  ObjectTracker tracker_;
  boost::system::error_code openError_;
  StateDoor<int> state_{MADE, &TransceiverUDP::transitionAllowed};
  mutable std::mutex endpointMutex_;  // socket, peer and sender endpoints, statistics, executor
  // The loop executor_ and the moved socket are on, kept past the loops' cleanup; goes last.
  std::shared_ptr<TrelkIoService> loop_;
  std::shared_ptr<udp::socket> socket_;
  uint16_t localPort_ = 0;  // socket_'s, read once where it is set: sends log it
  Endpoint peer_;
  Endpoint sender_;
  // Where the peek of a waiting receive puts its one byte; one receive is outstanding at a time.
  uint8_t peekByte_ = 0;
  // Under closeMutex_: a waiting receive was started, so the close keeps the peer's datagrams
  // already in the socket in held_, where tryRecvPacket still finds them, as a receive into a
  // buffer would have had them.
  bool waited_ = false;
  static constexpr int kHeldDatagrams = 32;
  static constexpr size_t kHeldDatagramSize = 65536;
  // At the close, before the socket goes.
  void holdWaitingDatagrams();
  // The next held datagram into buffer, under closeMutex_; 0 when none.
  size_t takeHeldLocked(uint8_t* buffer, size_t size);
  std::vector<std::vector<uint8_t>> held_;  // in arrival order; empty, it allocates nothing
  std::shared_ptr<RendezvousStats> rendezvousStats_;
  boost::optional<SerialExecutor> executor_;
  std::mutex closeMutex_;  // the closed flag, the start of a receive, the rendezvous
  bool closed_ = false;
  std::weak_ptr<Rendezvous> rendezvous_;
};

}  // namespace trelk
