#pragma once
// The unencrypted local connect: U_CONNECT to the discovered device over an own UDP socket,
// resent on a timer, until the device answers or the step gives up. Reports exactly once, on
// its own strand: an error, or the socket, the TSI, the device's endpoint, capability and
// information.
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include <boost/system/error_code.hpp>
#include <gsl/span>

#include "comm/local_connection/local_connection_types.h"
#include "comm/local_connection/local_discovered_peer.h"
#include "comm/local_connection/local_udp_exchange.h"
#include "comm/packet/packet.h"

namespace trelk {

class LocalUnencryptedConnectionImpl : public std::enable_shared_from_this<LocalUnencryptedConnectionImpl> {
 public:
  typedef std::variant<boost::system::error_code, LocalUnencryptedResult> result_t;
  typedef std::function<void(result_t)> callback_t;

  // Copies its inputs; starts nothing.
  LocalUnencryptedConnectionImpl(LocalConnectionOptions options, LocalDiscoveredPeer peer, callback_t callback);
  ~LocalUnencryptedConnectionImpl();

  // Starts the exchange; every result comes later, on the strand.
  void init();
  // Ends the attempt with error 18 "Canceled" when it is still pending; from any thread.
  void abort();

 private:
  void armResendTimer(std::chrono::milliseconds after);
  void UConnectTimeout(const boost::system::error_code& ec);
  std::shared_ptr<Packet> createUConnectRequestPacket() const;
  void sendConnectPacket();
  void sendPacket(const std::shared_ptr<Packet>& packet);
  void recvPacket();
  void handlePacket(gsl::span<uint8_t> bytes);
  void connectSuccess(const TSI& tsi, const PeerCapability& capability);
  void abort(const boost::system::error_code& ec);
  // Hands the result to the callback on the strand; the attempt is over afterwards.
  void report(result_t result);

  int32_t requestsSent_ = 0;
  const LocalConnectionOptions options_;
  callback_t callback_;  // empty: the attempt is over
  const LocalDiscoveredPeer peer_;
  LocalUdpExchange exchange_;
};

class LocalUnencryptedConnection {
 public:
  typedef LocalUnencryptedConnectionImpl::result_t result_t;
  typedef LocalUnencryptedConnectionImpl::callback_t callback_t;

  // Starts the connect at once; the callback follows on a pool worker.
  LocalUnencryptedConnection(LocalConnectionOptions options, LocalDiscoveredPeer peer, callback_t callback);
  // Aborts: a pending attempt reports error 18.
  ~LocalUnencryptedConnection();
  LocalUnencryptedConnection(const LocalUnencryptedConnection&) = delete;
  LocalUnencryptedConnection& operator=(const LocalUnencryptedConnection&) = delete;

  void abort();

 private:
  std::shared_ptr<LocalUnencryptedConnectionImpl> impl_;
};

}  // namespace trelk
