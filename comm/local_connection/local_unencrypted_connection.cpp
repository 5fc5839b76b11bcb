#include "comm/local_connection/local_unencrypted_connection.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/local_connection/lc_packet_util.h"
#include "util/trelk_error.h"

namespace trelk {

LocalUnencryptedConnectionImpl::LocalUnencryptedConnectionImpl(LocalConnectionOptions options,
                                                               LocalDiscoveredPeer peer,
                                                               callback_t callback)
    : options_(std::move(options)),
      callback_(std::move(callback)),
      peer_(std::move(peer)),
      exchange_(peer_.endpoint, options_.clock) {}

LocalUnencryptedConnectionImpl::~LocalUnencryptedConnectionImpl() = default;

void LocalUnencryptedConnectionImpl::init() {
  auto self = shared_from_this();
  if (!options_.tsi) {
    boost::asio::post(exchange_.strand(), [self] { self->abort(trelkError(TrelkErrc::kMissingClientPeerTsi)); });
    return;
  }
  exchange_.open();
  // The first expiry is immediate; started on the strand so that no completion races this
  // thread.
  boost::asio::post(exchange_.strand(), [self] {
    self->armResendTimer(std::chrono::milliseconds(0));
    self->recvPacket();
  });
}

void LocalUnencryptedConnectionImpl::abort() {
  auto self = shared_from_this();
  boost::asio::post(exchange_.strand(), [self] { self->abort(trelkError(TrelkErrc::kCanceled)); });
}

void LocalUnencryptedConnectionImpl::armResendTimer(std::chrono::milliseconds after) {
  auto self = shared_from_this();
  exchange_.wait(after, [self](const boost::system::error_code& ec) { self->UConnectTimeout(ec); });
}

void LocalUnencryptedConnectionImpl::UConnectTimeout(const boost::system::error_code& ec) {
  if (ec || !callback_) return;
  if (requestsSent_ >= options_.retransmissions) {
    abort(trelkError(TrelkErrc::kMaxRetransmissions));
    return;
  }
  sendConnectPacket();
  ++requestsSent_;
  armResendTimer(options_.resendInterval);
}

std::shared_ptr<Packet> LocalUnencryptedConnectionImpl::createUConnectRequestPacket() const {
  TSI tsi;
  tsi.cp = *options_.tsi;
  std::shared_ptr<Packet> packet = LCPacketUtil::createRequest(LCPacketUtil::U_CONNECT, tsi);
  (void)packet->insertPayload(LCPacketUtil::createIpxPayload());
  (void)packet->insertPayload(LCPacketUtil::createCpIdPayload(options_.clientId));
  (void)packet->insertPayload(
      LCPacketUtil::createFingerprintPayload(peer_.info.hasInfo(MicroInfo::FP), options_.fingerprint));
  return packet;
}

void LocalUnencryptedConnectionImpl::sendConnectPacket() { sendPacket(createUConnectRequestPacket()); }

void LocalUnencryptedConnectionImpl::sendPacket(const std::shared_ptr<Packet>& packet) {
  auto self = shared_from_this();
  (void)exchange_.sendPacket(*packet, nullptr, [self](const boost::system::error_code& ec) {
    if (ec) self->abort(ec);
  });
}

void LocalUnencryptedConnectionImpl::recvPacket() {
  auto self = shared_from_this();
  exchange_.receive([self](const boost::system::error_code& ec, gsl::span<uint8_t> bytes) {
    if (ec) {
      self->abort(ec);
      return;
    }
    self->handlePacket(bytes);
    // A finished attempt keeps no receive outstanding.
    if (self->callback_) self->recvPacket();
  });
}

void LocalUnencryptedConnectionImpl::handlePacket(gsl::span<uint8_t> bytes) {
  const std::shared_ptr<Packet> packet = Packet::create(bytes);
  if (!LCPacketUtil::verifyUConnectResponse(packet)) return;
  const boost::optional<boost::system::error_code> result = LCPacketUtil::getNotification(*packet);
  if (!result) return;
  if (*result) {
    abort(*result);
    return;
  }
  const boost::optional<PeerCapability> capability = LCPacketUtil::getCapability(*packet);
  const boost::optional<uint32_t> serverPart = LCPacketUtil::getNotificationTSI(*packet);
  if (!capability || !serverPart) return;
  TSI tsi;
  tsi.cp = *options_.tsi;
  tsi.sp = *serverPart;
  connectSuccess(tsi, *capability);
}

void LocalUnencryptedConnectionImpl::connectSuccess(const TSI& tsi, const PeerCapability& capability) {
  if (callback_) {
    LocalUnencryptedResult result;
    result.socket = exchange_.socket();
    result.tsi = tsi;
    result.endpoint = peer_.endpoint;
    result.capability = capability;
    result.info = peer_.info;
    report(std::move(result));
  }
  exchange_.cancel();
}

void LocalUnencryptedConnectionImpl::abort(const boost::system::error_code& ec) {
  if (callback_) report(ec);
  exchange_.cancel();
}

void LocalUnencryptedConnectionImpl::report(result_t result) {
  callback_t callback = std::move(callback_);
  callback_ = nullptr;
  boost::asio::post(exchange_.strand(),
                    [callback = std::move(callback), result = std::move(result)]() mutable {
                      callback(std::move(result));
                    });
}

LocalUnencryptedConnection::LocalUnencryptedConnection(LocalConnectionOptions options, LocalDiscoveredPeer peer,
                                                       callback_t callback)
    : impl_(std::make_shared<LocalUnencryptedConnectionImpl>(std::move(options), std::move(peer),
                                                             std::move(callback))) {
  impl_->init();
}

LocalUnencryptedConnection::~LocalUnencryptedConnection() { abort(); }

void LocalUnencryptedConnection::abort() { impl_->abort(); }

}  // namespace trelk
