#pragma once
// UDP hole punching between two peers whose endpoints the connect handshake has exchanged. Both
// sides send probes to each other's known endpoints until one gets through the NATs and is
// answered; the socket and peer endpoint of the first completed exchange win.
//
// Probe, one UDP datagram (big-endian):
//   header   U_CONNECT 0x83, version 2, TSI (0, rendezvous id, 0), sequence = probe step, tag 0
//   EP       the endpoint the probe is sent to
//   EP       steps 1 and 2: the second EP of the probe answered (0.0.0.0:0 when it had none)
//   NONCE    step 2 only: the keep-alive interval in ms as a u32
// Step 0 is answered with 1; 1 concludes and is answered with 2 (by the winning socket only); 2
// concludes.
//
// On hosts with several addresses both sides may complete an exchange at the same moment, each on
// another pair, and each would then drop the other's packets as not its peer. So one side picks
// the pair: both know both IPX records (their own and the peer's, swapped), and the side whose
// record (global, then private endpoint) is lower picks. The picker concludes as above and also
// answers a concluding step 2 with a step 2 of its own. The follower answers its first step 1
// with a step 2 and concludes on the first step 2 it receives, which names the pair the picker
// chose; when none comes within kSettleMs (a peer that concludes on a step 2 silently), on the
// pair of that first step 1. Without both records, or with equal ones, either side concludes as
// above.
//
// Towards a peer behind a symmetric NAT (peer type byte exactly 7) bursts of probes go to random
// ports of its global address; behind our own (own type byte exactly 7) extra sockets are opened,
// each with a NAT mapping of its own. The id travels in the clear and any valid packet carrying
// it and a first EP counts as a probe, as peers speak it: a host on the path can steer or block
// the rendezvous, but the data that follows stays encrypted.
//
// Made and held by shared pointer; every pending timer, receive and send holds one, so the
// object lives until its last operation has completed. Sockets run on the process-wide io service,
// the timers on the clock handed in (the real one by default). The handler of asyncConnect is
// posted exactly once: error 0 on success, TrelkError 13 "Rendezvous Connect Failed" on time-out or
// cancel.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "comm/framing/connection_settings.h"
#include "comm/packet/ipx_data.h"
#include "comm/packet/rendezvous_stats.h"
#include "framework/net/udp_socket.h"
#include "util/clock.h"
#include "util/state_door.h"

namespace trelk {

class Packet;

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
 public:
  typedef boost::asio::ip::udp::endpoint Endpoint;
  typedef std::shared_ptr<udp::socket> SocketPtr;
  typedef std::function<void(const boost::system::error_code&)> Handler;

  enum State : uint32_t { MADE = 0, CONNECTING = 1, CONCLUDED = 2 };

  // Largest probe datagram read; longer ones arrive cut and fail to decode.
  static constexpr size_t MAX_DATAGRAM = 512;
  static constexpr uint8_t SYMMETRIC_NAT = 7;
  static constexpr int PROBE_FIRST_MS = 5;
  static constexpr int PROBE_PASS_MS = 1000;
  static constexpr int BURST_FIRST_MS = 5;
  static constexpr int BURST_MS = 50;
  static constexpr int BURST_PROBES = 10;
  static constexpr int EXTRA_SOCKET_MS = 20;
  static constexpr uint16_t BURST_PORT_MIN = 1024;
  static constexpr uint16_t BURST_PORT_MAX = 65523;
  // How long a follower waits for the picker's step 2 after its own.
  static constexpr int kSettleMs = 250;

  // Which side concludes on a step 1.
  enum class Role { kEither, kPicks, kFollows };
  // The role of the side with record `own` towards the side with `peer`.
  static Role roleOf(const IPXdata& own, const IPXdata& peer);

  // Reads its time-out, its socket bound and the keep-alive interval it announces from `settings`
  // when it uses them; its timers run on `clock`.
  Rendezvous(const std::string& name, const uint32_t& rendezvousId,
             ConnectionSettingsSource settings = configurationSettings(),
             std::shared_ptr<Clock> clock = realClock());
  // Closes every socket still in its set (not the concluded one).
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Starts probing from `socket` (which the rendezvous closes unless it wins) and returns at
  // once. After a cancel, the handler is posted with error 13 at once.
  void asyncConnect(SocketPtr socket, const IPXdata& own, const IPXdata& peer, Handler handler);
  // Stops and, while the handler has not been posted, posts it with error 13.
  void cancel();
  // Cancels the timers and closes every socket in the set. The state stays as it is, but
  // nothing more is sent from the timers, received or concluded.
  void stop();

  uint32_t state() const;
  // MADE → CONNECTING → CONCLUDED. A time-out or cancel stops the rendezvous without a change of
  // state; a stopped one concludes nothing.
  static bool transitionAllowed(uint32_t from, uint32_t to);
  // The winning exchange's peer endpoint and socket; valid once the handler got success.
  Endpoint concludedEndpoint() const;
  SocketPtr concludedSocket() const;
  // Final once the handler has been posted.
  std::shared_ptr<RendezvousStats> stats() const { return stats_; }

  // A port for a burst probe, 1024 to 65523, from an engine seeded once per process.
  static uint16_t burstPort();

 private:
  struct Received;

  // Under mutex_: arms a timer whose expiry calls member `onExpiry`.
  void arm(Timer& timer, int ms, void (Rendezvous::*onExpiry)());
  // Under mutex_: connecting and not stopped.
  bool runningLocked() const { return state_.is(CONNECTING) && !stopped_; }
  bool running() const;

  void connectTimeout();
  void sendRendezvousPacketsTimer();
  void openManyPortsTimer();
  void openManySocketsTimer();
  SocketPtr createSocket();
  void startRecv(const SocketPtr& socket);
  void packetReceived(const boost::system::error_code& error, size_t size, const SocketPtr& socket,
                      const std::shared_ptr<Received>& received);
  void rendezvousEvent(const SocketPtr& socket, const Endpoint& sender, const Packet& packet);
  void sendRendezvous(const SocketPtr& socket, uint16_t seq, const Endpoint& destination, const Endpoint& mine);
  void rendezvousPacketSent(const boost::system::error_code& error);
  // The follower's first step 1: its step 2 goes out and the pair is held until the settle timer.
  void holdPair(const SocketPtr& socket, const Endpoint& sender, const Endpoint& mine);
  void settleTimeout();
  // After a conclusion: stops and posts the handler with success.
  void finishConcluded();
  // The first exchange to complete wins, on whichever socket; later ones change nothing. True
  // for the winner.
  [[nodiscard]] bool concludeConnection(const SocketPtr& socket, const Endpoint& endpoint);
  // stop(), then the handler, while still there, posted with error 13.
  void failAndStop();
  static void postHandler(Handler handler, const boost::system::error_code& error);
  static void closeSocket(const SocketPtr& socket);

  const std::string name_;
  const uint32_t rendezvousId_;
  const std::shared_ptr<RendezvousStats> stats_;
  const ConnectionSettingsSource settings_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mutex_;  // everything below; timers are armed and cancelled only under it
  StateDoor<uint32_t> state_{MADE, &Rendezvous::transitionAllowed};
  bool stopped_ = false;
  Endpoint concludedEndpoint_;
  SocketPtr concludedSocket_;
  std::set<SocketPtr> sockets_;
  Handler handler_;
  const std::unique_ptr<Timer> connectTimer_;
  const std::unique_ptr<Timer> manySocketsTimer_;
  const std::unique_ptr<Timer> manyPortsTimer_;
  const std::unique_ptr<Timer> probeTimer_;
  const std::unique_ptr<Timer> settleTimer_;
  Role role_ = Role::kEither;
  SocketPtr heldSocket_;  // the follower's pair of its first step 1
  Endpoint heldEndpoint_;
  std::set<Endpoint> probeEndpoints_;
  Endpoint peerGlobal_;
  SocketPtr mainSocket_;
};

}  // namespace trelk
