#pragma once
// The actor of one connect ('n', connect id, 0): it starts the remote attempt (through the
// client peer's factory) and the local attempt (LAN discovery and a local connect) side by side,
// puts the first success into its result, or the most telling failure code when both fail or
// the time limit passes, and reports the verdict to the root once with CpConnectEnded.
//
// startConnect runs on the connecting caller's thread holding the actor's event lock, so no
// result message is handled before it returns; everything else runs as events. The result is
// written only before the verdict is sent.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "app/clientpeer/client_peer_connect_data.h"
#include "framework/automata.h"

class ClientPeer;
class CpLocalConnectEnded;
class CpRemoteConnectEnded;

namespace trelk {
class Certificate;
class LocalConnection;
}  // namespace trelk

class ClientPeerConnectBaseAutomata : public Automata {
 public:
  typedef trelk::ConnectionData::connect_t connect_t;

  enum State : int { BASE_IDLE = 0, BASE_RUNNING = 1, BASE_CONNECTED = 2, BASE_FAILED = 3 };
  static const char* stateName(int state);

  // A side's status while it runs.
  static constexpr int kPending = 1;

  // `data` is the result the actor fills; it is shared with the root, which hands it to the
  // caller only for a verdict in time.
  static boost::shared_ptr<ClientPeerConnectBaseAutomata> create(ClientPeer* clientPeer, uint32_t connectId,
                                                                 const std::string& deviceName,
                                                                 std::shared_ptr<trelk::Certificate> certificate,
                                                                 std::shared_ptr<trelk::ClientPeerConnectData> data);
  ClientPeerConnectBaseAutomata(ClientPeer* clientPeer, uint32_t connectId, const std::string& deviceName,
                                std::shared_ptr<trelk::Certificate> certificate,
                                std::shared_ptr<trelk::ClientPeerConnectData> data);
  ~ClientPeerConnectBaseAutomata() override;

  // Called once, right after the actor was inserted into the actor list.
  void startConnect();

  void event(const boost::shared_ptr<Message>& message) override;
  void close() override;
  std::string toString() const override;

  // The first status with the highest score; 1 for an empty list.
  static int findBestErrorReason(std::initializer_list<int> statuses);
  // The event code a local attempt's error stands for; CONNECTION_ERROR (with an error line)
  // for one outside the table.
  static int localErrorStatus(const boost::system::error_code& error);

  int state() const { return state_; }
  int localStatus() const { return localStatus_; }
  int remoteStatus() const { return remoteStatus_; }

 private:
  void remoteConnectEnded(const CpRemoteConnectEnded& m);
  void localConnectEnded(const CpLocalConnectEnded& m);
  void connectTimeout();
  void userAbortConnect();
  void maybeFinishConnect();
  void finish(int state, int reason, connect_t result);
  void stop();
  void setState(int next);

  ClientPeer* const clientPeer_;  // not owned: the application outlives its actors
  const uint32_t connectId_;
  const std::string deviceName_;
  const std::shared_ptr<trelk::Certificate> certificate_;
  const std::shared_ptr<trelk::ClientPeerConnectData> data_;

  int state_ = BASE_IDLE;
  bool abortedBeforeStart_ = false;  // an abort in BASE_IDLE, which startConnect then carries out
  int localStatus_ = kPending;
  int remoteStatus_ = kPending;
  connect_t localResult_ = trelk::ConnectionData::FAILURE;
  connect_t remoteResult_ = trelk::ConnectionData::FAILURE;
  std::unique_ptr<trelk::LocalConnection> localConnection_;
};
