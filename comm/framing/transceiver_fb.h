#pragma once
// The relay carrier of a peer connection: connects all its relay connections at once, keeps the
// first whose connect succeeds and stops the others, then writes every packet on that one from a
// bounded queue (one write in flight, at most 11 waiting) and receives from it.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include "comm/framing/connection_settings.h"
#include "comm/framing/fallback_connection.h"
#include "comm/framing/transceiver.h"
#include "util/object_tracker.h"
#include "util/state_door.h"

namespace trelk {

class TransceiverFB : public Transceiver, public std::enable_shared_from_this<TransceiverFB> {
 public:
  enum state_t : int { MADE = 0, CONNECTING = 1, CONNECTED = 2, CLOSED = 3 };
  static constexpr size_t MAX_WAITING = 11;
  typedef std::set<FallbackConnectionPtr> Fallbacks;

  // Its keep-alive values come from `settings` when asked for.
  static std::shared_ptr<TransceiverFB> create(
      const std::string& name, const Fallbacks& fallbacks, bool tagSupported,
      ConnectionSettingsSource settings = configurationSettings());
  ~TransceiverFB() override;

  FramingCodes::connect_t connType() const override;
  bool isOpenConn() const override { return !state_.is(CLOSED); }
  bool isClosedConn() const override { return state_.is(CLOSED); }
  int keepAliveInterval() const override;
  int keepAliveTimeOut() const override;
  bool isReliable() const override;
  int trSendPacket(std::shared_ptr<Packet> packet) override;
  FramingCodes::result_t canSendPacket() override;
  void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) override;
  void asyncConnect(ConnectHandler handler) override;
  void trClose() override;

  int state() const { return state_.get(); }
  // MADE → CONNECTING → CONNECTED; CLOSED from any of them, never left.
  static bool transitionAllowed(int from, int to);

 private:
  struct Key {};

 public:
  TransceiverFB(Key, const std::string& name, const Fallbacks& fallbacks, bool tagSupported,
                ConnectionSettingsSource settings);

 private:
  void connected(const boost::system::error_code& error, FallbackConnectionPtr connection);
  void startSend();
  void packetSent(const boost::system::error_code& error, std::shared_ptr<Packet> packet);
  FallbackConnectionPtr active() const;

  StateDoor<int> state_{MADE, &TransceiverFB::transitionAllowed};
  const ConnectionSettingsSource settings_;
  ObjectTracker tracker_;
  mutable std::mutex connectMutex_;
  Fallbacks pending_;
  FallbackConnectionPtr active_;
  ConnectHandler connectHandler_;
  std::mutex closeMutex_;
  bool closed_ = false;
  std::mutex sendMutex_;
  std::deque<std::shared_ptr<Packet>> queue_;
  bool sending_ = false;
  // Set by a failed write: the relay is stopped and every later send is refused as closed.
  std::atomic<bool> writeFailed_{false};
};

}  // namespace trelk
