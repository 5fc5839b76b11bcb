#pragma once
// The framing of every encrypted connection to a device. It connects up to two carriers at once
// (a UDP one and a relay one) and keeps one of them, UDP winning; then it encrypts every
// outgoing packet into a DATA packet, decrypts every incoming one and routes it by its tag: user
// data into the input queue, control commands (tag 3) to itself, stream packets
// (0x1000-0x1FFF) to the stream manager. It runs the keep-alive on the chosen carrier and
// reports the outcome of the connect to the statistics client once.
//
// Held by shared pointers from create: the release of the last of those owners closes the
// framing (carriers, streams, input queue). Pending carrier handlers keep the object itself
// alive until they have completed, not open.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <boost/system/error_code.hpp>

#include "comm/framing/carrier_choice.h"
#include "comm/framing/framing.h"
#include "comm/framing/framing_keep_alive.h"
#include "comm/framing/transceiver.h"
#include "util/clock.h"
#include "util/state_door.h"

namespace trelk {

class CryptoHelper;
class Packet;
class StatisticsMessageClient;

class PacketFraming : public Framing,
                      public KeepAliveTarget,
                      public std::enable_shared_from_this<PacketFraming> {
  struct Key {};

 public:
  // Control command codes on tag 3 (big-endian u32 at the start of the data).
  enum Command : uint32_t { KEEP_ALIVE = 0, UDT_OK = 1, UDT_CLOSED = 2, UDP_CLOSED = 3 };
  enum class State : uint32_t { CREATED = 0, CONNECTING = 1, DATA = 2, CLOSED = 3 };
  // What became of one carrier's connect.
  typedef CarrierChoice::Connect CarrierState;

  static constexpr uint16_t kControlTag = 3;
  static constexpr size_t kReceiveBufferSize = 65536;
  // Most datagrams one receive completion takes before it waits again.
  static constexpr unsigned kReceivesPerPass = 32;
  // A carrier must have connected this long after the start, or the connect has failed.
  static constexpr unsigned kConnectTimeoutMs = 15000;
  // Statistics message types: a carrier was chosen, or the connect failed.
  static constexpr uint8_t kStatisticsConnected = 4;
  static constexpr uint8_t kStatisticsFailed = 5;

  // Starts connecting both carriers at once. Either carrier and the statistics client may be
  // empty; with no carrier at all the framing is closed from the start. The connect time-out,
  // the keep-alive, the exchanges and the streams run on `clock`; the streams get `settings`.
  static std::shared_ptr<PacketFraming> create(
      const char* name, bool clientRole, std::shared_ptr<CryptoHelper> crypto,
      std::shared_ptr<Transceiver> udp, std::shared_ptr<Transceiver> relay,
      std::shared_ptr<StatisticsMessageClient> statistics,
      std::shared_ptr<Clock> clock = realClock(),
      ConnectionSettingsSource settings = configurationSettings());
  // Through create only.
  PacketFraming(Key, const char* name, bool clientRole, std::shared_ptr<CryptoHelper> crypto,
                std::shared_ptr<Transceiver> udp, std::shared_ptr<Transceiver> relay,
                std::shared_ptr<StatisticsMessageClient> statistics, std::shared_ptr<Clock> clock,
                ConnectionSettingsSource settings);
  ~PacketFraming() override;

  // The chosen carrier's kind; CONNECT_NONE while none is chosen.
  connect_t framingType() const override;
  bool isUnique() const override;
  bool isTagSupported() const override;
  bool isReliable() const override;
  int framingState() const override;
  // Closes carriers, streams and input queue; CLOSED, also on every later call.
  result_t framingClose() override;
  using Framing::send;
  // Tags 1-0xEFFF need internal set. SEND_BUSY while no carrier is chosen yet.
  result_t send(const OBuffer& data, uint16_t tag, bool internal, const Payloads& payloads) override;
  result_t sendWithSeq(const OBuffer& data, uint16_t tag, const uint16_t* sequenceIn, uint8_t retransmission,
                       uint16_t& sequenceOut) override;
  bool getAndResetNotification(uint32_t& code, uint16_t& value) override;

  // One decoded packet from the chosen carrier: decrypted and routed by its tag.
  virtual result_t dispatchPacket(std::shared_ptr<Packet> packet);
  // The keep-alive's hooks.
  result_t sendKeepAliveCommand(const uint8_t (&command)[8]) override;
  void onKeepAliveHeartBeat() override;
  void onKeepAliveTimeOut() override;

  // What the release of the last owner runs: closes the framing and stops its keep-alive. The
  // object itself goes once its pending handlers have completed.
  static void deleter(PacketFraming* framing);
  // The same for the framing it is called on.
  void selfDestruct();
  void stopFramingKeepAlive();

  State state() const { return state_.get(); }
  // Received datagrams that reached no receiver, by cause; each is dropped without a log line
  // above trace, so these are how a link that loses nothing but delivers nothing is told apart.
  struct ReceiveDrops {
    std::atomic<uint64_t> header{0};      // no valid packet header
    std::atomic<uint64_t> decryption{0};  // integrity check, decryption or decode failed
    std::atomic<uint64_t> noStreams{0};   // a stream packet with no stream manager
  };
  const ReceiveDrops& receiveDrops() const { return drops_; }
  // CREATED → CONNECTING → DATA; CLOSED from any of them, never left.
  static bool transitionAllowed(State from, State to);

 private:
  // Under the lock: decrypts and routes; a stream packet is left in `manager` for the caller.
  result_t dispatchLocked(const std::shared_ptr<Packet>& packet, std::shared_ptr<FramingStreamManager>& manager,
                          std::shared_ptr<PacketFraming>& owner);
  // What a handler decided under the lock and runs after it: carriers to close, the one
  // statistics message.
  struct Deferred {
    std::vector<std::shared_ptr<Transceiver>> close;
    std::shared_ptr<StatisticsMessageClient> statistics;
    uint8_t statisticsType = 0;
    uint8_t connectionType = 0;
    void run();
  };

  // At once when on the connection's executor, else posted there.
  void runOnExecutor(std::function<void()> run);
  void startDataConnection();
  void tr1Connected(const boost::system::error_code& error);
  void tr2Connected(const boost::system::error_code& error);
  void connectTimeout();
  void applyLocked(const CarrierChoice::Actions& actions, Deferred& deferred);
  void chooseTr1Locked(Deferred& deferred);
  void chooseTr2Locked(Deferred& deferred);
  // CONNECTING → DATA for the chosen carrier; false (the carrier is closed) when the framing
  // closed meanwhile.
  bool enterDataLocked(Deferred& deferred);
  void initFramingKeepAliveLocked();
  void sendStatisticsMessageLocked(uint8_t type, Deferred& deferred);
  // A control command straight to a carrier, past the tag and busy checks: the carrier's send
  // result, -1 when no packet could be made.
  int sendCommandOnTrLocked(const std::shared_ptr<Transceiver>& transceiver, Command command);
  void startReceivingLocked();
  // A receive completed: with bytes in the framing's own buffer, or (waited) with a datagram to
  // take into the thread's buffer.
  void packetReceived(const boost::system::error_code& error, size_t bytes, bool waited);
  // One datagram of `bytes` at `buffer`: parsed and dispatched.
  void handleReceived(const uint8_t* buffer, size_t bytes);
  result_t dispatchControlLocked(const uint8_t* data, size_t length);
  result_t doSend(const OBuffer& data, uint16_t tag, bool internal, const Payloads& payloads,
                  const uint16_t* sequenceIn, uint8_t retransmission, uint16_t& sequenceOut);
  // carrierEnded tells whether a failure means the framing can no longer send at all.
  result_t doSendImpl(const OBuffer& data, uint16_t tag, bool internal, const Payloads& payloads,
                      const uint16_t* sequenceIn, uint8_t retransmission, uint16_t& sequenceOut,
                      bool& carrierEnded);
  bool tagSupportedLocked() const;
  // Closes what framingClose closes; tellPeer sends UDT_CLOSED on a UDP carrier first.
  result_t shutDown(bool tellPeer);

  std::shared_ptr<StatisticsMessageClient> statistics_;
  std::shared_ptr<CryptoHelper> crypto_;
  std::shared_ptr<Transceiver> chosen_;
  std::shared_ptr<Transceiver> relay_;
  std::shared_ptr<Transceiver> udp_;
  CarrierChoice choice_;
  StateDoor<State> state_{State::CREATED, &PacketFraming::transitionAllowed};
  std::atomic<bool> closing_{false};
  ReceiveDrops drops_;
  std::shared_ptr<FramingKeepAlive> keepAlive_;
  // The pointer create handed out; stream packets go to the stream manager with it.
  std::weak_ptr<PacketFraming> owners_;
  mutable std::mutex mutex_;  // carriers, their choice, keep-alive pointer, crypto and sending
  // Only for a carrier that cannot wait without a buffer, made on its first receive; a waiting
  // carrier's datagrams are taken into one buffer per thread instead.
  std::unique_ptr<uint8_t[]> receiveBuffer_;
  const std::unique_ptr<Timer> connectTimer_;
};

}  // namespace trelk
