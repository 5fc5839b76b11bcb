#include "app/clientpeer/client_peer_connect_base_automata.h"

#include <sstream>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/client_peer_factory.h"
#include "app/clientpeer/client_peer_facade_messages.h"
#include "app/clientpeer/client_peer_messages.h"
#include "app/clientpeer/client_peer_root_automata.h"
#include "base/log.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/framing/utrelk_connection.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/handshake/facade_context_connect.h"
#include "comm/local_connection/local_connection.h"
#include "crypto/certificate.h"
#include "crypto/crypto_context.h"
#include "framework/automata_list.h"
#include "framework/timer_channel.h"
#include "statistics/client/statistics_message_client.h"
#include "util/stun/stun_client.h"
#include "util/trelk_error.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(AUTOMATA)

using trelk::ConnectionData;
using trelk::Event;

namespace {

// The local attempt's handshake steps: 3 requests, 1 s apart.
constexpr std::chrono::milliseconds kLocalResendInterval{1000};
constexpr int32_t kLocalRetransmissions = 3;

// Invalid key id, connection aborted, client and device capabilities, PSK unsupported, bad
// key: event codes that have no symbolic name.
constexpr int kConnectionAborted = 1000033;
constexpr int kInvalidKeyId = 1000029;
constexpr int kKeyMismatch = 1000034;
constexpr int kClientCapabilities = 1000030;
constexpr int kDeviceCapabilities = 1000031;
constexpr int kPskUnsupported = 1000032;

// The statuses a side can end with that the verdict knows by name.
bool isKnownStatus(int status) {
  switch (status) {
    case 0:
    case ClientPeerConnectBaseAutomata::kPending:
    case Event::CONNECTION_ERROR:
    case Event::ACCESS_DENIED:
    case Event::MICROSERVER_NOT_KNOWN:
    case Event::ENCRYPTION_MISMATCH:
    case Event::MICROSERVER_BUSY:
    case Event::RESOLVER_ERROR:
      return true;
    default:
      return status >= Event::SELF_SIGNED_NOT_ALLOWED && status <= kKeyMismatch;
  }
}

// A status tested by the verdict; an unknown one is logged and counts as a failure.
int tested(int status) {
  if (!isKnownStatus(status)) TLOG_TRACE << "Unknown status " << status;
  return status;
}

int score(int status) {
  switch (status) {
    case 0:
      return 100;
    case ClientPeerConnectBaseAutomata::kPending:
      return -5;
    case Event::CONNECTION_ERROR:
    case Event::MICROSERVER_BUSY:
    case Event::CONNECT_TIMEOUT:
    case kConnectionAborted:
      return 10;
    case Event::MICROSERVER_NOT_KNOWN:
      return 40;
    // The name itself has no address: more telling than a device that the LAN does not know.
    case Event::RESOLVER_ERROR:
      return 45;
    case Event::ACCESS_DENIED:
    case Event::CANNOT_VERIFY_CLIENT_CERTIFICATE:
    case Event::ENCRYPTION_MISMATCH:
    case Event::SELF_SIGNED_NOT_ALLOWED:
    case Event::ACCESS_DENIED_BS:
    case kInvalidKeyId:
    case kClientCapabilities:
    case kDeviceCapabilities:
    case kPskUnsupported:
    case kKeyMismatch:
      return 50;
    default:
      TLOG_TRACE << "Unknown reason " << status << " scoring it as 0";
      return 0;
  }
}

bool hasAddress(const trelk::IPXdata& peer) {
  const auto usable = [](const trelk::IPXdata::endpoint_t& e) {
    return !e.address().is_unspecified() && e.port() != 0;
  };
  return usable(peer.Private()) || usable(peer.Global());
}

std::string printed(const trelk::ClientPeerConnectData& data) {
  std::ostringstream os;
  data.print(os);
  return os.str();
}

std::string printed(const trelk::TSI& tsi) {
  std::ostringstream os;
  os << tsi;
  return os.str();
}

}  // namespace

const char* ClientPeerConnectBaseAutomata::stateName(int state) {
  switch (state) {
    case BASE_IDLE:
      return "BASE_IDLE";
    case BASE_RUNNING:
      return "BASE_RUNNING";
    case BASE_CONNECTED:
      return "BASE_CONNECTED";
    case BASE_FAILED:
      return "BASE_FAILED";
  }
  return "BASE_?";
}

boost::shared_ptr<ClientPeerConnectBaseAutomata> ClientPeerConnectBaseAutomata::create(
    ClientPeer* clientPeer, uint32_t connectId, const std::string& deviceName,
    std::shared_ptr<trelk::Certificate> certificate, std::shared_ptr<trelk::ClientPeerConnectData> data) {
  return boost::make_shared<ClientPeerConnectBaseAutomata>(clientPeer, connectId, deviceName, std::move(certificate),
                                                          std::move(data));
}

ClientPeerConnectBaseAutomata::ClientPeerConnectBaseAutomata(ClientPeer* clientPeer, uint32_t connectId,
                                                             const std::string& deviceName,
                                                             std::shared_ptr<trelk::Certificate> certificate,
                                                             std::shared_ptr<trelk::ClientPeerConnectData> data)
    : Automata(clientPeer, AutomataId(clientpeer_actor::CONNECT_BASE, connectId, 0)),
      clientPeer_(clientPeer),
      connectId_(connectId),
      deviceName_(deviceName),
      certificate_(std::move(certificate)),
      data_(std::move(data)) {
  TLOG_DEBUG << "ClientPeerConnectBaseAutomata::ClientPeerConnectBaseAutomata";
}

ClientPeerConnectBaseAutomata::~ClientPeerConnectBaseAutomata() {
  TLOG_DEBUG << "ClientPeerConnectBaseAutomata::~ClientPeerConnectBaseAutomata";
}

void ClientPeerConnectBaseAutomata::setState(int next) {
  if (next == state_) return;
  TLOG_DEBUG << getAutomataId() << " " << stateName(state_) << " ==> " << stateName(next);
  state_ = next;
}

void ClientPeerConnectBaseAutomata::startConnect() {
  // Results already queued for this actor wait until the attempts are all set up.
  boost::lock_guard<boost::recursive_mutex> lock(mutex());
  if (state_ != BASE_IDLE) return;
  if (abortedBeforeStart_) {
    TLOG_DEBUG << getAutomataId() << " aborted before its start";
    setState(BASE_RUNNING);
    userAbortConnect();
    return;
  }
  const ClientPeerSettings& settings = clientPeer_->settings();

  RemoteConnectStart remote;
  remote.deviceName = deviceName_;
  remote.connectId = connectId_;
  remote.certificate = certificate_;
  remote.protocolVersion = settings.protocolInitiatorVersion == 0 ? 2 : settings.protocolInitiatorVersion;
  remote.maxRetransmissions = settings.maxRetransSP;
  remote.intervalMs = settings.timeoutCP;
  remote.p2pEncryption = data_->p2pEncryption;

  setState(BASE_RUNNING);
  if (!clientPeer_->factory().startRemoteConnect(*clientPeer_, remote)) {
    TLOG_DEBUG << getAutomataId() << " no remote attempt started";
    remoteStatus_ = Event::RESSOURCE_PROBLEM;
    remoteResult_ = ConnectionData::FAILURE;
  }

  trelk::LocalConnectionOptions options;
  options.deviceName = deviceName_;
  if (certificate_) {
    if (const auto fingerprint = certificate_->fingerprint()) options.fingerprint = *fingerprint;
    options.clientId = certificate_->getEmail();
  }
  options.tsi = connectId_;
  if (const auto psk = clientPeer_->getSharedKey(deviceName_)) options.psk = *psk;
  options.resendInterval = kLocalResendInterval;
  options.retransmissions = kLocalRetransmissions;
  // The callback holds the list and the id, never the actor.
  const boost::weak_ptr<AutomataList> list = clientPeer_->getAutomataList();
  const AutomataId self = getAutomataId();
  localConnection_ = std::make_unique<trelk::LocalConnection>(
      options,
      [list, self](trelk::LocalConnectionResult result) {
        if (const boost::shared_ptr<AutomataList> l = list.lock()) {
          l->sendMessage(CpLocalConnectEnded::create(self, std::move(result)));
        }
      },
      clientPeer_->factory().discoveryStarter());

  // Not cancelled when the connect ends earlier: the message then finds the actor finished.
  if (const boost::shared_ptr<TimerChannel>& timers = clientPeer_->getTimerChannel()) {
    (void)timers->registerTimedMessage(settings.maxConnectTimeMs, CpConnectTimeout::create(self));
  }
  maybeFinishConnect();
}

void ClientPeerConnectBaseAutomata::event(const boost::shared_ptr<Message>& message) {
  if (const auto remote = boost::dynamic_pointer_cast<CpRemoteConnectEnded>(message)) {
    remoteConnectEnded(*remote);
  } else if (const auto local = boost::dynamic_pointer_cast<CpLocalConnectEnded>(message)) {
    localConnectEnded(*local);
  } else if (boost::dynamic_pointer_cast<CpConnectTimeout>(message)) {
    connectTimeout();
  } else if (boost::dynamic_pointer_cast<CpAbortConnect>(message)) {
    userAbortConnect();
  } else {
    TLOG_TRACE << "Unknown message " << describeMessage(*message);
  }
}

void ClientPeerConnectBaseAutomata::close() { TLOG_DEBUG << "ClientPeerConnectBaseAutomata::close"; }

std::string ClientPeerConnectBaseAutomata::toString() const {
  return "ClientPeerConnectBaseAutomata " + getAutomataId().toString() + " " + stateName(state_);
}

void ClientPeerConnectBaseAutomata::remoteConnectEnded(const CpRemoteConnectEnded& m) {
  if (state_ != BASE_RUNNING) return;
  // Read before the mapping socket is taken: the addresses come from that socket.
  trelk::IPXdata stunIpx;
  boost::asio::ip::udp::endpoint stunLocal;
  if (m.stunClient) {
    const trelk::stun::StunResult stunResult = m.stunClient->getStunResult();
    stunIpx = m.stunClient->getIPX();
    stunLocal = m.stunClient->getLocalEp();
    if (data_->statistics) data_->statistics->setStunResult(stunResult);
  }
  remoteStatus_ = m.status;
  if (m.status != 0) {
    remoteResult_ = ConnectionData::FAILURE;
    maybeFinishConnect();
    return;
  }
  const auto context = boost::dynamic_pointer_cast<trelk::FacadeContextConnect>(m.context);
  if (!context) {
    TLOG_ERROR << getAutomataId() << " remote success without a handshake context";
    remoteStatus_ = Event::CONNECTION_ERROR;
    remoteResult_ = ConnectionData::FAILURE;
    maybeFinishConnect();
    return;
  }

  data_->addFbs(m.fallbackConnections);
  data_->crypto = m.cryptoHelper;
  data_->reason = 0;

  trelk::PeerCapability capability;
  (void)context->getPeerCapabilities(capability);
  bool tagSupport = false;
  (void)capability.getCapability(trelk::PeerCapability::TAG, tagSupport);
  const trelk::TSI tsi = context->tsi;

  // The basestation names no address for the device when none is attached to it: a direct
  // path would go nowhere and its first send would fail.
  const bool deviceAddressed = hasAddress(context->other_end);
  if (!deviceAddressed) TLOG_INFO << tsi << " the basestation names no address for " << deviceName_;
  std::shared_ptr<trelk::TransceiverUDP> transceiver;
  if (capability.hasCapability(trelk::PeerCapability::UDP) && m.stunClient && deviceAddressed) {
    const std::shared_ptr<trelk::stun::StunSocket> mapping = m.stunClient->getMappingSocket();
    std::unique_ptr<trelk::udp::socket> socket = mapping ? mapping->takeSocket() : nullptr;
    if (socket) {
      TLOG_DEBUG << tsi << " direct path from " << stunLocal << " " << stunIpx;
      transceiver = trelk::TransceiverUDP::createOnSocket(printed(tsi) + " CP", std::move(socket), tsi.sp, tagSupport,
                                                          context->this_end, context->other_end);
    }
  }
  // A transceiver made for a peer without the device stack is dropped: other peers are reached
  // through their relays.
  if (capability.hasCapability(trelk::PeerCapability::UD)) data_->connectedToUDevice(transceiver);

  data_->setAdditional(tsi, context->peerVersion.kind != 0 ? 1 : 0, capability);
  data_->microInfo = context->microInfo;

  if (data_->uState == trelk::ClientPeerConnectData::U_DIRECT) {
    TLOG_INFO << tsi << " API: connectTo returns Direct UDP";
    remoteResult_ = ConnectionData::UDP;
  } else if (!data_->fallbacks.empty()) {
    TLOG_INFO << tsi << " API: connectTo returns TCP";
    remoteResult_ = ConnectionData::TCP;
  } else {
    TLOG_TRACE << tsi << " Failing: " << printed(*data_);
    remoteStatus_ = deviceAddressed ? Event::CONNECTION_ERROR : Event::MICROSERVER_NOT_KNOWN;
    remoteResult_ = ConnectionData::FAILURE;
  }
  maybeFinishConnect();
}

int ClientPeerConnectBaseAutomata::localErrorStatus(const boost::system::error_code& error) {
  if (error.category() == trelk::TrelkErrorCategoryContainer::category()) {
    switch (error.value()) {
      case 16:
        return Event::MICROSERVER_NOT_KNOWN;
      case 23:
        return Event::CONNECT_TIMEOUT;
      case 24:
        return Event::MICROSERVER_BUSY;
      case 25:
        return Event::ACCESS_DENIED;
      case 26:
        return Event::ENCRYPTION_MISMATCH;
      case 31:
        return kConnectionAborted;
      case 32:
        return kInvalidKeyId;
      case 33:
        return kKeyMismatch;
      case 34:
        return kClientCapabilities;
      case 35:
        return kDeviceCapabilities;
      case 36:
        return kPskUnsupported;
      default:
        break;
    }
  }
  TLOG_ERROR << "non handled error code " << error.message() << " returning connection error";
  return Event::CONNECTION_ERROR;
}

void ClientPeerConnectBaseAutomata::localConnectEnded(const CpLocalConnectEnded& m) {
  TLOG_TRACE << "cpLocalConnected";
  if (state_ != BASE_RUNNING) return;
  const trelk::LocalConnectionResult& result = m.result;
  if (const auto* error = std::get_if<boost::system::error_code>(&result)) {
    localResult_ = ConnectionData::FAILURE;
    localStatus_ = localErrorStatus(*error);
  } else if (const auto* legacy = std::get_if<trelk::LocalLegacyResult>(&result)) {
    data_->microInfo = legacy->info;
    auto connection = std::make_shared<trelk::UTrelkConnection>(deviceName_);
    if (connection->connectLocal(legacy->endpoint)) {
      data_->connectedToLegacyDevice(connection);
      localStatus_ = 0;
      localResult_ = ConnectionData::UDP;
    } else {
      localStatus_ = Event::CONNECTION_ERROR;
      localResult_ = ConnectionData::FAILURE;
    }
  } else {
    const trelk::LocalUnencryptedResult* direct = nullptr;
    if (const auto* psk = std::get_if<trelk::LocalPskResult>(&result)) {
      data_->crypto = trelk::CryptoHelper::createHelper(psk->crypto, psk->tsi, 2);
      direct = psk;
    } else {
      direct = std::get_if<trelk::LocalUnencryptedResult>(&result);
      const boost::shared_ptr<trelk::CryptoContext> clear = trelk::CryptoContext::create();
      clear->dataCode = trelk::CryptoContext::CRYPT_W_NULL_DATA;
      // The configured version itself: here 0 is not replaced by 2.
      data_->crypto =
          trelk::CryptoHelper::createHelper(clear, direct->tsi, clientPeer_->settings().protocolInitiatorVersion);
    }
    data_->microInfo = direct->info;
    data_->connectedToUDevice(trelk::TransceiverUDP::create("micro", true, direct->endpoint));
    localStatus_ = 0;
    localResult_ = ConnectionData::UDP;
  }
  maybeFinishConnect();
}

void ClientPeerConnectBaseAutomata::maybeFinishConnect() {
  if (state_ != BASE_RUNNING) return;
  if (tested(localStatus_) == 0) {
    finish(BASE_CONNECTED, 0, localResult_);
  } else if (tested(remoteStatus_) == 0) {
    finish(BASE_CONNECTED, 0, remoteResult_);
  } else if (localStatus_ == kPending || remoteStatus_ == kPending) {
    // The other side may still succeed.
  } else {
    finish(BASE_FAILED, findBestErrorReason({localStatus_, remoteStatus_}), ConnectionData::FAILURE);
  }
}

void ClientPeerConnectBaseAutomata::connectTimeout() {
  if (state_ != BASE_RUNNING) return;
  finish(BASE_FAILED, findBestErrorReason({Event::CONNECT_TIMEOUT, localStatus_, remoteStatus_}),
         ConnectionData::FAILURE);
}

void ClientPeerConnectBaseAutomata::userAbortConnect() {
  // The worker may hand the actor its abort before the connecting thread has started it.
  if (state_ == BASE_IDLE) abortedBeforeStart_ = true;
  if (state_ != BASE_RUNNING) return;
  finish(BASE_FAILED, Event::USER_ABORT, ConnectionData::FAILURE);
}

void ClientPeerConnectBaseAutomata::finish(int next, int reason, connect_t result) {
  setState(next);
  data_->reason = reason;
  // The result is complete: nothing writes it after this message.
  if (const boost::shared_ptr<AutomataList>& list = clientPeer_->getAutomataList()) {
    list->sendMessage(CpConnectEnded::create(ClientPeerRootAutomata::automataId(), connectId_, result));
  }
  stop();
}

void ClientPeerConnectBaseAutomata::stop() {
  localConnection_.reset();
  if (remoteStatus_ == kPending) {
    if (const boost::shared_ptr<AutomataList>& list = clientPeer_->getAutomataList()) {
      list->sendMessage(CpAbortConnect::create(AutomataId(clientpeer_actor::REMOTE_CONNECT, connectId_, 0)));
    }
  }
}

int ClientPeerConnectBaseAutomata::findBestErrorReason(std::initializer_list<int> statuses) {
  int best = kPending;
  int bestScore = -100;
  for (int status : statuses) {
    const int s = score(status);
    if (s > bestScore) {
      best = status;
      bestScore = s;
    }
  }
  return best;
}
