#pragma once
// A relay connection over TCP: connects to the gateway's TCP endpoint, runs the relay handshake
// and then carries one packet per send and per receive. Registered in the process-wide registry
// and held by the client peer's connection manager from its creation; it has no timer of its own,
// so a connect that never completes is ended by the owner's stop().
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include "comm/fallback/fallback_connection_base.h"
#include "comm/fallback/fallback_connection_context.h"
#include "comm/fallback/fallback_connection_manager.h"
#include "comm/fallback/packet_connection_tcp.h"
#include "comm/framing/fallback_connection.h"
#include "util/object_tracker.h"
#include "util/state_door.h"
#include "util/trelk_io_service.h"
#include "util/trelkendpoint.h"

namespace trelk {

class FallbackConnectionTCP : public FallbackConnection,
                              public boost::enable_shared_from_this<FallbackConnectionTCP> {
 public:
  // Registered (as "TCP") and added to the manager; nothing is sent yet.
  static boost::shared_ptr<FallbackConnectionTCP> create(
      std::shared_ptr<TrelkIoService> io, FallbackConnectionContext::Ptr context,
      FallbackConnectionManager::Ptr manager,
      ConnectionSettingsSource settings = configurationSettings());
  // Unregisters before anything of the object is gone.
  ~FallbackConnectionTCP() override;

  void asyncConnect(Handler handler) override;
  // A second send while one is outstanding completes with error 6, posted.
  void asyncSendPacket(const uint8_t* data, size_t length, Handler handler) override;
  void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) override;
  // Out of the manager and closed; a second stop does nothing.
  bool stop() override;
  bool close() override;
  bool isOpen() const override { return state_.is(FB_DATA); }
  bool isClosed() const override { return state_.is(FB_CLOSED); }
  bool isReliable() const override { return context_->isReliable(isOpen()); }
  bool isMicroTcpFallback() const override { return context_->isMicroTcpFallback(); }
  bool requiresKeepAlive() const override { return context_->requiresKeepAlive(); }
  TSI tsi() const override { return context_->tsi; }
  std::string name() const override { return name_; }
  Endpoint endpoint() const override { return remote_; }
  Endpoint local() const override { return local_; }
  std::string stateString() const override;
  ConnectionStats getConnectionStats() const override { return connection_.stats(); }
  virtual void packetSent(const boost::system::error_code& error, const Handler& handler);

  int state() const { return state_.get(); }
  static std::string stateName(int state);
  // FB_INIT → FB_CONNECTING → FB_HANDSHAKE → FB_DATA; FB_CLOSED from any of them, never left.
  static bool transitionAllowed(int from, int to);

 private:
  struct Key {};

 public:
  FallbackConnectionTCP(Key, std::shared_ptr<TrelkIoService> io,
                        FallbackConnectionContext::Ptr context,
                        FallbackConnectionManager::Ptr manager, ConnectionSettingsSource settings);

 private:
  // The answer of the gateway is read into this.
  struct DataBuffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(PacketConnectionTCP::BUFFER_SIZE);
    size_t received = 0;
  };

  void handleConnect(const boost::system::error_code& error, const Handler& handler);
  void handleWriteHandshake(std::shared_ptr<std::vector<uint8_t>> packet,
                            const boost::system::error_code& error, const Handler& handler);
  void handleReadHandshake(const boost::system::error_code& error, size_t bytes,
                           std::shared_ptr<DataBuffer> buffer, const Handler& handler);
  void stopOnError();
  // One step of the connect; false (the handler got error 2) when the relay was stopped meanwhile.
  bool advance(int from, int to, const Handler& handler);
  void endStopped(const Handler& handler);

  std::weak_ptr<FallbackConnectionManager> manager_;
  std::shared_ptr<TrelkIoService> io_;
  ObjectTracker tracker_;
  PacketConnectionTCP connection_;
  Endpoint remote_;
  Endpoint local_;
  std::mutex sendMutex_;
  bool sending_ = false;
  std::string name_;
  FallbackConnectionContext::Ptr context_;
  StateDoor<int> state_{FB_INIT, &FallbackConnectionTCP::transitionAllowed};
  // Without a manager, stop closes once by this flag.
  std::atomic<bool> closedAlone_{false};
};

}  // namespace trelk
