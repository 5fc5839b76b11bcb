#include "comm/local_connection/local_connection.h"

#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {

LocalConnectionImpl::LocalConnectionImpl(LocalConnectionOptions options,
                                         LocalDiscoverySearch::starter_t discovery,
                                         ConnectionSettingsSource settings)
    : options_(std::move(options)),
      strand_(boost::asio::make_strand(TrelkIoServiceSingleton::instance())),
      startDiscovery_(std::move(discovery)),
      settings_(std::move(settings)) {}

LocalConnectionImpl::~LocalConnectionImpl() = default;

void LocalConnectionImpl::init(callback_t callback) {
  callback_ = std::move(callback);
  const uint16_t port = options_.port ? *options_.port : settings_().devicePort;
  auto self = shared_from_this();
  // Completions come from other threads and strands: each one is posted onto this strand.
  auto found = [self](const boost::system::error_code& ec, LocalDiscoveredPeer peer) {
    boost::asio::post(self->strand_, [self, ec, peer = std::move(peer)] { self->deviceDiscovered(ec, peer); });
  };
  std::unique_ptr<LocalDiscoverySearch> search =
      startDiscovery_ ? startDiscovery_(options_.deviceName, port, found) : nullptr;
  if (discovery_) discovery_->abort();
  discovery_ = std::move(search);
  if (!discovery_) {
    // Nothing searches, so nothing can be found.
    boost::asio::post(strand_, [self] { self->report(trelkError(TrelkErrc::kDeviceNotFound)); });
  }
}

void LocalConnectionImpl::abort() {
  auto self = shared_from_this();
  boost::asio::post(strand_, [self] { self->abortTask(); });
}

void LocalConnectionImpl::deviceDiscovered(const boost::system::error_code& ec, const LocalDiscoveredPeer& peer) {
  if (ec) {
    report(ec);
    return;
  }
  if (aborted_) {
    // Found after the abort: nothing is started for an attempt its owner gave up.
    report(trelkError(TrelkErrc::kCanceled));
    return;
  }
  if (options_.psk) {
    if (!peer.info.hasInfo(MicroInfo::LOCAL_CONNECTION_PSK)) {
      report(trelkError(TrelkErrc::kPskNotSupported));
    } else {
      createPskConnection(peer);
    }
  } else if (peer.info.hasInfo(MicroInfo::LOCAL_CONNECTION)) {
    createUnencryptedConnection(peer);
  } else {
    createLegacyConnection(peer);
  }
}

template <typename SubResult>
std::function<void(SubResult)> LocalConnectionImpl::subCallback() {
  auto self = shared_from_this();
  // The sub-connection reports on its own strand; its two-way result becomes the attempt's.
  return [self](SubResult result) {
    boost::asio::post(self->strand_, [self, result = std::move(result)]() mutable {
      std::visit([&self](auto&& value) { self->report(LocalConnectionResult(std::move(value))); }, std::move(result));
    });
  };
}

void LocalConnectionImpl::createPskConnection(const LocalDiscoveredPeer& peer) {
  psk_ = std::make_unique<LocalPskConnection>(options_, peer, subCallback<LocalPskConnection::result_t>());
}

void LocalConnectionImpl::createUnencryptedConnection(const LocalDiscoveredPeer& peer) {
  unencrypted_ = std::make_unique<LocalUnencryptedConnection>(options_, peer, subCallback<LocalUnencryptedConnection::result_t>());
}

void LocalConnectionImpl::createLegacyConnection(const LocalDiscoveredPeer& peer) {
  LocalLegacyResult legacy;
  legacy.endpoint = peer.endpoint;
  legacy.info = peer.info;
  auto self = shared_from_this();
  boost::asio::post(strand_, [self, legacy] { self->report(legacy); });
}

void LocalConnectionImpl::abortTask() {
  aborted_ = true;
  if (discovery_) {
    discovery_->abort();
    discovery_.reset();
  }
  if (unencrypted_) {
    unencrypted_->abort();
    unencrypted_.reset();
  }
  if (psk_) {
    psk_->abort();
    psk_.reset();
  }
}

void LocalConnectionImpl::report(LocalConnectionResult result) {
  if (!callback_) return;
  callback_t callback = std::move(callback_);
  callback_ = nullptr;
  callback(std::move(result));
}

LocalConnection::LocalConnection(LocalConnectionOptions options, callback_t callback,
                                 LocalDiscoverySearch::starter_t discovery,
                                 ConnectionSettingsSource settings)
    : impl_(std::make_shared<LocalConnectionImpl>(std::move(options), std::move(discovery),
                                                  std::move(settings))) {
  impl_->init(std::move(callback));
}

LocalConnection::~LocalConnection() { abort(); }

void LocalConnection::abort() { impl_->abort(); }

}  // namespace trelk
