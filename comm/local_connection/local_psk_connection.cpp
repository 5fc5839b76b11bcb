#include "comm/local_connection/local_psk_connection.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/local_connection/lc_packet_util.h"
#include "util/trelk_error.h"

namespace trelk {

LocalPskConnectionImpl::LocalPskConnectionImpl(const LocalConnectionOptions& options,
                                               const LocalDiscoveredPeer& peer, callback_t callback)
    : options_(options),
      callback_(std::move(callback)),
      peer_(peer),
      exchange_(peer.endpoint, options.clock),
      pskContext_(CryptoContext::create()) {}

LocalPskConnectionImpl::~LocalPskConnectionImpl() = default;

void LocalPskConnectionImpl::init() {
  auto self = shared_from_this();
  exchange_.open();
  if (!options_.psk) {
    boost::asio::post(exchange_.strand(), [self] { self->abort(trelkError(TrelkErrc::kCryptoNoKey)); });
    return;
  }
  if (!pskContext_ || !pskContext_->initUtrelkSharedKey(true, options_.deviceName, options_.psk->key)) {
    boost::asio::post(exchange_.strand(), [self] { self->abort(trelkError(TrelkErrc::kCryptoInitFailed)); });
    return;
  }
  if (!options_.tsi) {
    boost::asio::post(exchange_.strand(), [self] { self->abort(trelkError(TrelkErrc::kMissingClientPeerTsi)); });
    return;
  }
  currentTsi_.cp = *options_.tsi;
  // The first expiry is immediate; started on the strand so that no completion races this
  // thread.
  boost::asio::post(exchange_.strand(), [self] {
    self->armResendUConnectPskTimer(std::chrono::milliseconds(0));
    self->recvPacket();
  });
}

void LocalPskConnectionImpl::abort() {
  auto self = shared_from_this();
  boost::asio::post(exchange_.strand(), [self] { self->userAbort(); });
}

void LocalPskConnectionImpl::armResendUConnectPskTimer(std::chrono::milliseconds after) {
  auto self = shared_from_this();
  exchange_.wait(after, [self](const boost::system::error_code& ec) { self->UConnectPskTimeout(ec); });
}

void LocalPskConnectionImpl::UConnectPskTimeout(const boost::system::error_code& ec) {
  resendStep(ec, Phase::CONNECT, &LocalPskConnectionImpl::sendUConnectPskPacket);
}

void LocalPskConnectionImpl::armResendUVerifyTimer(std::chrono::milliseconds after) {
  auto self = shared_from_this();
  exchange_.wait(after, [self](const boost::system::error_code& ec) { self->UVerifyTimeout(ec); });
}

void LocalPskConnectionImpl::UVerifyTimeout(const boost::system::error_code& ec) {
  resendStep(ec, Phase::VERIFY, &LocalPskConnectionImpl::sendUVerifyPacket);
}

void LocalPskConnectionImpl::resendStep(const boost::system::error_code& ec, Phase phase,
                                        void (LocalPskConnectionImpl::*send)()) {
  // A wait of the phase already left, cancelled or not, does nothing.
  if (ec || !callback_ || phase != phase_) return;
  if (requestsSent_ >= options_.retransmissions) {
    abort(trelkError(TrelkErrc::kMaxRetransmissions));
    return;
  }
  (this->*send)();
  ++requestsSent_;
  if (phase == Phase::CONNECT) {
    armResendUConnectPskTimer(options_.resendInterval);
  } else {
    armResendUVerifyTimer(options_.resendInterval);
  }
}

void LocalPskConnectionImpl::sendUConnectPskPacket() {
  TSI tsi;
  tsi.cp = *options_.tsi;
  std::shared_ptr<Packet> packet = LCPacketUtil::createRequest(LCPacketUtil::U_CONNECT_PSK, tsi);
  (void)packet->insertPayload(LCPacketUtil::createKeyIdPayload(options_.psk->keyId));
  (void)packet->insertPayload(LCPacketUtil::createCpIdPayload(options_.clientId));
  (void)packet->insertPayload(
      LCPacketUtil::createFingerprintPayload(peer_.info.hasInfo(MicroInfo::FP), options_.fingerprint));
  (void)packet->insertPayload(LCPacketUtil::createProposedCapabilityPayload());
  (void)packet->insertPayload(LCPacketUtil::createNoncePayload(handshake_.initiatorNonce));
  (void)packet->insertPayload(LCPacketUtil::createEmptyCryptoPayload(pskContext_));
  sendPacket(packet, pskContext_);
}

void LocalPskConnectionImpl::gotoUVerifyPhase() {
  // Only the wait: a send still in flight must complete normally.
  exchange_.cancelTimer();
  phase_ = Phase::VERIFY;
  requestsSent_ = 0;
  armResendUVerifyTimer(std::chrono::milliseconds(0));
}

void LocalPskConnectionImpl::sendUVerifyPacket() {
  std::shared_ptr<Packet> packet = LCPacketUtil::createRequest(LCPacketUtil::U_VERIFY_PSK, currentTsi_);
  (void)packet->insertPayload(
      LCPacketUtil::createVerifyCryptoPayload(pskContext_, handshake_.initiatorRandom, handshake_.responderNonce));
  sendPacket(packet, pskContext_);
}

void LocalPskConnectionImpl::sendPacket(const std::shared_ptr<Packet>& packet,
                                        const boost::shared_ptr<CryptoContext>& context) {
  auto self = shared_from_this();
  (void)exchange_.sendPacket(*packet, context, [self](const boost::system::error_code& ec) {
    if (ec) self->abort(ec);
  });
}

void LocalPskConnectionImpl::recvPacket() {
  auto self = shared_from_this();
  exchange_.receive([self](const boost::system::error_code& ec, gsl::span<uint8_t> bytes) {
    if (ec) {
      self->abort(ec);
      return;
    }
    self->handlePacket(Packet::create(bytes));
    if (self->callback_) self->recvPacket();
  });
}

void LocalPskConnectionImpl::handlePacket(const std::shared_ptr<Packet>& packet) {
  if (!packet || !packet->isHeaderValid()) return;
  const Header::type_t type = packet->type();
  const bool exception = packet->isException();
  if (exception && ((type == LCPacketUtil::U_CONNECT_PSK && phase_ == Phase::CONNECT) ||
                    (type == LCPacketUtil::U_VERIFY_PSK && phase_ == Phase::VERIFY))) {
    handleException(packet);
  } else if (!exception && type == LCPacketUtil::U_CONNECT_PSK && phase_ == Phase::CONNECT) {
    handleUConnectPskPacket(packet);
  } else if (!exception && type == LCPacketUtil::U_VERIFY_PSK && phase_ == Phase::VERIFY) {
    handleUVerifyPskPacket(packet);
  }
}

void LocalPskConnectionImpl::handleException(const std::shared_ptr<Packet>& packet) {
  if (!packet->readPayloads()) return;
  const boost::optional<boost::system::error_code> result = LCPacketUtil::getNotification(*packet);
  if (result) abort(*result);
}

void LocalPskConnectionImpl::handleUConnectPskPacket(const std::shared_ptr<Packet>& packet) {
  if (!LCPacketUtil::verifyUConnectPskResponse(packet, pskContext_)) return;
  const boost::optional<PeerCapability> capability = LCPacketUtil::getCapability(*packet);
  const boost::optional<LCPacketUtil::bytes32_t> responderNonce = LCPacketUtil::getResponderNonce(*packet);
  const boost::optional<LCPacketUtil::bytes32_t> responderRandom = LCPacketUtil::getEncryptedResponderRandom(*packet);
  if (!capability || !responderNonce || !responderRandom) return;
  const boost::optional<LCPacketUtil::bytes32_t> echo = LCPacketUtil::getEncryptedInitiatorNonce(*packet);
  if (!echo) return;
  if (!handshake_.validateChallengeInInitiator(*echo)) {
    abort(trelkError(TrelkErrc::kChallengeFailed));
    return;
  }
  if (!LCPacketUtil::verifyCapabilities(*capability)) {
    abortConnectionAttempt(trelkError(TrelkErrc::kDeviceCapabilitiesMissing));
    return;
  }
  // Checked before anything of the answer is kept: an answer for another connection must not
  // change this handshake's values.
  if (packet->tsiCP() != *options_.tsi) {
    TLOG_ERROR << "tsi received in U_CONNECT_PSK packet does not match tsi provided";
    return;
  }
  handshake_.responderNonce = *responderNonce;
  handshake_.responderRandom = *responderRandom;
  result_.capability = *capability;
  result_.tsi = packet->tsi();
  result_.endpoint = peer_.endpoint;
  result_.socket = exchange_.socket();
  result_.info = peer_.info;
  currentTsi_ = packet->tsi();
  gotoUVerifyPhase();
}

void LocalPskConnectionImpl::handleUVerifyPskPacket(const std::shared_ptr<Packet>& packet) {
  if (!LCPacketUtil::verifyUVerifyPskResponse(packet)) return;
  const boost::optional<boost::system::error_code> result = LCPacketUtil::getNotification(*packet);
  if (!result) return;
  if (*result) {
    abort(*result);
    return;
  }
  result_.crypto = CryptoContext::create();
  if (result_.crypto && result_.crypto->initUtrelkSharedKey(true, handshake_)) {
    connectSuccess();
  } else {
    abort(trelkError(TrelkErrc::kCryptoInitFailed));
  }
}

void LocalPskConnectionImpl::connectSuccess() {
  if (callback_) {
    callback_t callback = std::move(callback_);
    callback_ = nullptr;
    callback(result_);
  }
  stopOutstandingCallbacks();
}

void LocalPskConnectionImpl::userAbort() {
  if (callback_) {
    abortConnectionAttempt(trelkError(TrelkErrc::kCanceled));
  } else {
    stopOutstandingCallbacks();
  }
}

void LocalPskConnectionImpl::abortConnectionAttempt(const boost::system::error_code& ec) {
  std::shared_ptr<Packet> packet = LCPacketUtil::createAbortPacket(currentTsi_);
  auto self = shared_from_this();
  // The attempt ends once the device has been told, whether or not that send worked.
  if (!exchange_.sendPacket(*packet, nullptr, [self, ec](const boost::system::error_code&) { self->abort(ec); })) {
    abort(ec);
  }
}

void LocalPskConnectionImpl::abort(const boost::system::error_code& ec) {
  if (callback_) {
    callback_t callback = std::move(callback_);
    callback_ = nullptr;
    callback(ec);
  }
  stopOutstandingCallbacks();
}

void LocalPskConnectionImpl::stopOutstandingCallbacks() { exchange_.cancel(); }

LocalPskConnection::LocalPskConnection(const LocalConnectionOptions& options, LocalDiscoveredPeer peer,
                                       callback_t callback)
    : impl_(std::make_shared<LocalPskConnectionImpl>(options, peer, std::move(callback))) {
  impl_->init();
}

LocalPskConnection::~LocalPskConnection() { abort(); }

void LocalPskConnection::abort() { impl_->abort(); }

}  // namespace trelk
