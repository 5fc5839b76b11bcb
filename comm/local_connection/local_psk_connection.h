#pragma once
// The pre-shared-key local connect, in two phases over an own UDP socket: U_CONNECT_PSK (key
// id, the client's nonce and capability offer; the answer authenticated with the key), then
// U_VERIFY_PSK (the device's nonce sent back with the client's random). The four values give
// the connection's data keys. Reports exactly once, on its own strand.
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "comm/local_connection/local_connection_types.h"
#include "comm/local_connection/local_discovered_peer.h"
#include "comm/local_connection/local_udp_exchange.h"
#include "comm/packet/packet.h"
#include "crypto/crypto_context.h"
#include "crypto/shared_key_handshake.h"

namespace trelk {

class LocalPskConnectionImpl : public std::enable_shared_from_this<LocalPskConnectionImpl> {
 public:
  typedef std::variant<boost::system::error_code, LocalPskResult> result_t;
  typedef std::function<void(result_t)> callback_t;

  // Copies its inputs, draws the handshake values, makes the handshake's context; starts
  // nothing.
  LocalPskConnectionImpl(const LocalConnectionOptions& options, const LocalDiscoveredPeer& peer, callback_t callback);
  ~LocalPskConnectionImpl();

  // Checks the inputs and starts phase 0; every result comes later, on the strand.
  void init();
  // Tells the device and ends with error 18 "Canceled" while pending; from any thread.
  void abort();

 private:
  enum class Phase { CONNECT = 0, VERIFY = 1 };

  void armResendUConnectPskTimer(std::chrono::milliseconds after);
  void UConnectPskTimeout(const boost::system::error_code& ec);
  void sendUConnectPskPacket();
  void gotoUVerifyPhase();
  void armResendUVerifyTimer(std::chrono::milliseconds after);
  void UVerifyTimeout(const boost::system::error_code& ec);
  void sendUVerifyPacket();
  void sendPacket(const std::shared_ptr<Packet>& packet, const boost::shared_ptr<CryptoContext>& context);
  void recvPacket();
  void handlePacket(const std::shared_ptr<Packet>& packet);
  void handleException(const std::shared_ptr<Packet>& packet);
  void handleUConnectPskPacket(const std::shared_ptr<Packet>& packet);
  void handleUVerifyPskPacket(const std::shared_ptr<Packet>& packet);
  void connectSuccess();
  void userAbort();
  void abortConnectionAttempt(const boost::system::error_code& ec);
  void abort(const boost::system::error_code& ec);
  void stopOutstandingCallbacks();
  // The resend step both phases share; send builds and sends the phase's request.
  void resendStep(const boost::system::error_code& ec, Phase phase, void (LocalPskConnectionImpl::*send)());

  int32_t requestsSent_ = 0;
  const LocalConnectionOptions options_;
  callback_t callback_;  // empty: the attempt is over
  const LocalDiscoveredPeer peer_;
  LocalUdpExchange exchange_;
  LocalPskResult result_;
  TSI currentTsi_;
  SharedKeyHandshake handshake_;
  // Protects the handshake messages only; the result gets a context of its own.
  const boost::shared_ptr<CryptoContext> pskContext_;
  Phase phase_ = Phase::CONNECT;
};

class LocalPskConnection {
 public:
  typedef LocalPskConnectionImpl::result_t result_t;
  typedef LocalPskConnectionImpl::callback_t callback_t;

  // Starts the handshake at once; the callback follows on a pool worker.
  LocalPskConnection(const LocalConnectionOptions& options, LocalDiscoveredPeer peer, callback_t callback);
  // Aborts: a pending attempt tells the device and reports error 18.
  ~LocalPskConnection();
  LocalPskConnection(const LocalPskConnection&) = delete;
  LocalPskConnection& operator=(const LocalPskConnection&) = delete;

  void abort();

 private:
  std::shared_ptr<LocalPskConnectionImpl> impl_;
};

}  // namespace trelk
