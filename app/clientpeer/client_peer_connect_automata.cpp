#include "app/clientpeer/client_peer_connect_automata.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/client_peer_facade_messages.h"
#include "app/clientpeer/client_peer_messages.h"
#include "base/configuration.h"
#include "base/log.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "comm/handshake/handshake_capability.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "crypto/certificate.h"
#include "crypto/crypto_context.h"
#include "framework/automata_list.h"
#include "framework/net/ws_channel_client.h"
#include "framework/timer_channel.h"
#include "util/http_utils.h"
#include "util/stun/stun_client.h"
#include "util/trelk_events.h"
#include "util/trelk_io_service.h"

TRELK_LOG_REGISTER(AUTOMATA)

using trelk::Event;
using trelk::FacadeContextCP_SP;
using trelk::PeerCapability;

namespace {

// A host name the websocket URL can carry as it is: letters, digits, '-', '.', '_'.
bool isPlainHostName(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The resolver's answer that the name has no address, as opposed to a failure to ask.
bool isRefusedName(const boost::system::error_code& error) {
  return error == boost::asio::error::host_not_found ||
         error == boost::asio::error::host_not_found_try_again ||
         error == boost::asio::error::no_data;
}

bool isUnset(const boost::asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().is_unspecified() && endpoint.port() == 0;
}

}  // namespace

RemoteConnectSettings RemoteConnectSettings::fromConfiguration() {
  const trelk::Configuration& c = *trelk::Configuration::instance;
  RemoteConnectSettings s;
  s.udpPorts.clear();
  for (int port : c.controllerUDPPorts(false)) {
    if (port > 0 && port <= 0xFFFF) {
      s.udpPorts.push_back(static_cast<uint16_t>(port));
    } else {
      TLOG_ERROR << "controllerUDPPorts: port " << port << " left out";
    }
  }
  s.disableUdpHandshake = c.disableUDPHandshake(false);
  s.disableWebsocketHandshake = c.disableWebsocketHandshake(false);
  s.websocketProtocol = c.websocketHandshakeProtocol(false);
  s.websocketPort = c.websocketHandshakePort(false);
  s.websocketPath = c.websocketHandshakePath(false);
  s.stunServer = c.stunServerDNS(false);
  s.disableDirectConnection = c.disableDirectConnection(false);
  s.disableTcpFallback = c.disableTcpFallback(false);
  s.disableWebsocketFallback = c.disableWebsocketFallback(false);
  return s;
}

const char* ClientPeerConnectAutomata::stateName(int state) {
  switch (state) {
    case NOT_STARTED:
      return "NOT_STARTED";
    case REQUESTING:
      return "REQUESTING";
    case AWAITING_STUN:
      return "AWAITING_STUN";
    case CONNECTING:
      return "CONNECTING";
    case CONNECTED:
      return "CONNECTED";
    case FAILED:
      return "FAILED";
    case ABORTED:
      return "ABORTED";
  }
  return "?";
}

boost::shared_ptr<ClientPeerConnectAutomata> ClientPeerConnectAutomata::create(
    ClientPeer* clientPeer, const std::string& deviceName, unsigned int connectId,
    std::shared_ptr<trelk::Certificate> certificate, unsigned char protocolVersion) {
  return create(clientPeer, deviceName, connectId, std::move(certificate), protocolVersion,
                RemoteConnectSettings::fromConfiguration());
}

boost::shared_ptr<ClientPeerConnectAutomata> ClientPeerConnectAutomata::create(
    ClientPeer* clientPeer, const std::string& deviceName, unsigned int connectId,
    std::shared_ptr<trelk::Certificate> certificate, unsigned char protocolVersion,
    const RemoteConnectSettings& settings) {
  return boost::make_shared<ClientPeerConnectAutomata>(clientPeer, deviceName, connectId, std::move(certificate),
                                                      protocolVersion, settings);
}

ClientPeerConnectAutomata::ClientPeerConnectAutomata(ClientPeer* clientPeer, const std::string& deviceName,
                                                     unsigned int connectId,
                                                     std::shared_ptr<trelk::Certificate> certificate,
                                                     unsigned char protocolVersion,
                                                     const RemoteConnectSettings& settings)
    : Automata(clientPeer, AutomataId(clientpeer_actor::REMOTE_CONNECT, connectId, 0)),
      context_(boost::make_shared<FacadeContextCP_SP>(connectId, protocolVersion, false)),
      clientPeer_(clientPeer),
      certificate_(std::move(certificate)),
      connectId_(connectId),
      deviceName_(deviceName),
      settings_(settings),
      resolver_(trelk::TrelkIoServiceSingleton::instance()),
      startTime_(clientPeer->clock().now()) {
  context_->crypto()->localCertificate = certificate_;
  context_->crypto()->setHandshakeMode(false);
  context_->basestationAuth = clientPeer->basestationAuth();
}

ClientPeerConnectAutomata::~ClientPeerConnectAutomata() = default;

void ClientPeerConnectAutomata::setState(int next) {
  if (next == state_) return;
  TLOG_DEBUG << getAutomataId() << " " << stateName(state_) << " ==> " << stateName(next);
  state_ = next;
}

std::string ClientPeerConnectAutomata::toString() const {
  return "ClientPeerConnectAutomata " + getAutomataId().toString() + " " + stateName(state_);
}

void ClientPeerConnectAutomata::startConnect() {
  boost::lock_guard<boost::recursive_mutex> lock(mutex());
  if (closed_ || state_ != NOT_STARTED) return;
  requestFacade_ = context_->factoryCpReqSpRequest(trelk::PayloadSPId::URL, deviceName_);
  if (!requestFacade_ || !requestFacade_->packet) {
    TLOG_ERROR << context_->tsi << " Could not create valid facade for connecting to spId:" << deviceName_;
    handleError(Event::RESSOURCE_PROBLEM);
    return;
  }
  setState(REQUESTING);
  startStunAnalysis();
  startUdpPath();
  startWebsocketPath();
}

void ClientPeerConnectAutomata::startStunAnalysis() {
  const boost::shared_ptr<ClientPeerConnectAutomata> self = shared_from_this();
  stunClient_ = trelk::stun::StunClient::createSymnatTest(trelk::TrelkIoServiceSingleton::instance(),
                                                          settings_.stunServer, [self] { self->stunAnalysisDone(); });
}

void ClientPeerConnectAutomata::startUdpPath() {
  if (settings_.disableUdpHandshake) {
    TLOG_TRACE << "Udp handshake is disabled";
    return;
  }
  const boost::shared_ptr<ClientPeerConnectAutomata> self = shared_from_this();
  resolver_.async_resolve(deviceName_, kResolveService, boost::asio::ip::udp::resolver::address_configured,
                          [self](const boost::system::error_code& error,
                                 boost::asio::ip::udp::resolver::results_type results) {
                            self->dnsIsResolved(error, std::move(results));
                          });
}

void ClientPeerConnectAutomata::dnsIsResolved(const boost::system::error_code& error,
                                              boost::asio::ip::udp::resolver::results_type results) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex());
  if (closed_) return;
  if (error) {
    TLOG_ERROR << "Can't resolve address " << error.message() << " spID_ " << deviceName_;
    // No basestation answers for a name that has no address: neither path can reach one (the
    // websocket's URL names the same host), so the attempt ends now, not at the time limit.
    if (isRefusedName(error) && state_ == REQUESTING) handleError(Event::RESOLVER_ERROR);
    return;
  }
  for (const auto& entry : results) {
    for (uint16_t port : settings_.udpPorts) {
      udpEndpoints_.insert(boost::asio::ip::udp::endpoint(entry.endpoint().address(), port));
    }
  }
  const boost::shared_ptr<NetworkChannel> channel = clientPeer_->getNetworkChannel();
  if (!channel) return;
  for (const auto& endpoint : udpEndpoints_) {
    sendCpReqSp(channel, trelk::Endpoint(endpoint, boost::weak_ptr<NetworkChannel>(channel)));
  }
}

void ClientPeerConnectAutomata::startWebsocketPath() {
  if (settings_.disableWebsocketHandshake) {
    TLOG_TRACE << "Websocket handshake disabled";
    return;
  }
  if (state_ != REQUESTING) return;
  // The name becomes the URL's host: one that could change the URL's meaning is not sent there.
  if (!isPlainHostName(deviceName_)) {
    TLOG_ERROR << "No websocket handshake for a device name that is no host name: " << deviceName_;
    return;
  }
  const std::string url = settings_.websocketProtocol + "://" + deviceName_ + ":" +
                          std::to_string(settings_.websocketPort) + settings_.websocketPath;
  TLOG_TRACE << "Connecting to websocket " << url;
  const boost::shared_ptr<trelk::WebsocketClientManager>& manager = clientPeer_->websocketClientManager();
  if (manager) handshakeConnection_ = manager->createConnection(url);
  if (!handshakeConnection_) {
    TLOG_INFO << "Connect not attempted, websocket connection not initialized - shutdown in progress?";
    return;
  }
  const boost::shared_ptr<ClientPeerConnectAutomata> self = shared_from_this();
  handshakeConnection_->asyncConnect(
      [self](const boost::system::error_code& error) { self->websocketConnected(error); });
}

void ClientPeerConnectAutomata::websocketConnected(const boost::system::error_code& error) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex());
  if (closed_) return;
  if (error) {
    TLOG_ERROR << "Could not connect to controller websocket host.";
    return;
  }
  const boost::shared_ptr<trelk::WSChannelClient>& channel = clientPeer_->wsChannel();
  if (!channel || !handshakeConnection_) return;
  channel->startReceiveMessages(handshakeConnection_);
  const boost::weak_ptr<trelk::WebsocketConnection> connection = handshakeConnection_;
  const boost::shared_ptr<NetworkChannel> asChannel = channel;
  sendCpReqSp(asChannel, trelk::Endpoint(connection, boost::weak_ptr<NetworkChannel>(asChannel)));
}

void ClientPeerConnectAutomata::sendCpReqSp(const boost::shared_ptr<NetworkChannel>& channel,
                                            const trelk::Endpoint& endpoint) {
  if (state_ != REQUESTING) return;
  TLOG_DEBUG << requestFacade_->packet->tsi() << " Start connecting, Cp-TSI:" << requestFacade_->packet->tsiCP();
  const boost::shared_ptr<FacadeMessageImpl> message = FacadeMessageImpl::create(requestFacade_, AutomataId());
  message->setEndpoint(endpoint);
  channel->sendMessage(message->getEndpoint(), message);
  int interval = 0;
  if (requestFacade_->isRetransmitable(*context_, interval, nullptr)) {
    if (const boost::shared_ptr<TimerChannel>& timers = clientPeer_->getTimerChannel()) {
      (void)timers->registerTimedMessage(interval,
                                         CpRetransmitMessage::create(getAutomataId(), message, *context_, channel));
      TLOG_DEBUG << " Start timer, msec: " << interval;
    }
  }
}

void ClientPeerConnectAutomata::event(const boost::shared_ptr<Message>& message) {
  if (const auto answer = boost::dynamic_pointer_cast<CpReqSpResponse>(message)) {
    handleCpReqSpResponse(*answer);
  } else if (boost::dynamic_pointer_cast<CpStunTimeoutMessage>(message)) {
    if (stunClient_) stunClient_->cancel();
  } else if (const auto answer = boost::dynamic_pointer_cast<CpConnSpResponse>(message)) {
    handleCpConnSpResponse(*answer);
  } else if (boost::dynamic_pointer_cast<CpAbortConnect>(message)) {
    abortConnect();
  } else if (const auto timer = boost::dynamic_pointer_cast<CpRetransmitMessage>(message)) {
    handleRetransmitMessage(timer);
  } else {
    TLOG_TRACE << "Unknown message: " << static_cast<const void*>(message.get());
  }
}

void ClientPeerConnectAutomata::handleRetransmitMessage(const boost::shared_ptr<CpRetransmitMessage>& timer) {
  CpRetransmitMessage& message = *timer;
  if (state_ != REQUESTING && state_ != CONNECTING) return;
  TLOG_TRACE << " Got timermessage in clientpeercontrollerautomata:" << getAutomataId();
  const int failure = state_ == CONNECTING ? Event::NO_RSP_FROM_SERVERPEER : Event::NO_RSP_FROM_CONTROLLER;
  boost::shared_ptr<trelk::Facade>& facade = message.facadeMessage->getFacade();
  if (!facade || !context_->retransmitAllowed(facade) || !facade->retransmitable) {
    TLOG_TRACE << " The facade was not in retransmit-mode";
    if (context_->cpSpState == FacadeContextCP_SP::ERROR_CP_SP) handleError(failure);
    return;
  }
  if (!message.sendAfterTimeout()) {
    handleError(failure);
    return;
  }
  TLOG_TRACE << " The facade was in retransmit-mode";
  unsigned count = 0;
  const int interval = static_cast<int>(message.jitteredInterval(&count));
  TLOG_DEBUG << " Retransmitting (" << count << ") " << trelk::PacketHdrPH(*facade->packet, true)
             << " and starting time, msec: " << interval;
  if (!message.channel) {
    TLOG_TRACE << "No channel defined for retransmitted message";
    return;
  }
  message.channel->sendMessage(message.facadeMessage->getEndpoint(), message.facadeMessage);
  if (const boost::shared_ptr<TimerChannel>& timers = clientPeer_->getTimerChannel()) {
    (void)timers->registerTimedMessage(interval, timer);
  }
}

void ClientPeerConnectAutomata::handleCpReqSpResponse(const CpReqSpResponse& message) {
  if (state_ != REQUESTING) return;
  const boost::shared_ptr<trelk::FacadeImpl> facade = context_->analyse(message.packet);
  if (!facade) {
    TLOG_TRACE << " Drop packet";
    return;
  }
  if (context_->cpSpState != FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP) {
    handleError(Event::event(static_cast<int>(context_->notifyCode), Event::UNSPECIFIED_ERROR));
    return;
  }
  const std::shared_ptr<trelk::Certificate> server = context_->crypto()->unconfirmedCertificate;
  if (!server) {
    TLOG_ERROR << "missing cert";
    return;
  }
  answeredFrom_ = message.packet->endpoint();
  if (context_->peerVersion.kind != 0) {
    TLOG_INFO << context_->tsi << " Update ClientPeerConnectAutomata from " << context_->peerVersion;
  } else {
    TLOG_INFO << context_->tsi << " Update ClientPeerConnectAutomata";
  }
  TLOG_DEBUG << context_->tsi << " CP: Receive CP_REQ_SP response from " << server->getServerPeerId();
  TLOG_DEBUG << context_->tsi << " ServerPeer Certificate " << *server;
  acceptServerCertificate();

  responseFacade_ = facade;
  reqSpAnswered_ = true;
  setState(AWAITING_STUN);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clientPeer_->clock().now() - startTime_).count();
  const int wait = std::max(static_cast<int>(std::min<int64_t>(2 * elapsed, 1 << 30)), kMinStunWaitMs);
  if (const boost::shared_ptr<TimerChannel>& timers = clientPeer_->getTimerChannel()) {
    (void)timers->registerTimedMessage(wait, CpStunTimeoutMessage::create(getAutomataId()));
  }
  if (stunDone_) continueWithStunResult();
}

void ClientPeerConnectAutomata::acceptServerCertificate() {
  trelk::CryptoContext& crypto = *context_->crypto();
  const std::shared_ptr<trelk::Certificate> server = crypto.unconfirmedCertificate;
  const std::string& id = server->getServerPeerId();
  const bool fits =
      id == deviceName_ || (trelk::GroupName::isGroup(id.c_str()) && trelk::GroupName::match(deviceName_.c_str(), id.c_str()));
  if (!fits) {
    TLOG_WARN << context_->tsi << " Certificate has unexpected ID. ServerId: " << id << " spID_: " << deviceName_;
    context_->accessFailure(5);
    return;
  }
  if (!clientPeer_->getRootStore().verify(server)) {
    TLOG_WARN << context_->tsi << " Certificate doesn't verify";
    context_->accessFailure(3);
    return;
  }
  TLOG_DEBUG << context_->tsi << " Server Certificate verified";
  crypto.remoteCertificate = server;
  crypto.unconfirmedCertificate.reset();
  if (settings_.disableDirectConnection) context_->peerCapabilities.setCapability(PeerCapability::UDP, false);
  // An answer without a STUN endpoint names no server to ask.
  const boost::asio::ip::udp::endpoint& stun = context_->stunServerEndpoint;
  if (stunClient_ && !(stun.address().is_unspecified() && stun.port() == 0)) stunClient_->addServer(stun);
}

void ClientPeerConnectAutomata::stunAnalysisDone() {
  boost::lock_guard<boost::recursive_mutex> lock(mutex());
  // Only a connect that still waits goes on: an aborted, finished or closed one sends nothing
  // more.
  if (closed_ || (state_ != REQUESTING && state_ != AWAITING_STUN)) return;
  stunDone_ = true;
  if (reqSpAnswered_ && state_ == AWAITING_STUN) continueWithStunResult();
}

void ClientPeerConnectAutomata::continueWithStunResult() {
  if (stunClient_) context_->this_end = stunClient_->getIPX();
  setState(CONNECTING);
  sendCpConnSpReq();
}

void ClientPeerConnectAutomata::sendCpConnSpReq() {
  if (state_ != CONNECTING) return;
  // None after a recorded access failure: the context has then ended the handshake.
  const boost::shared_ptr<trelk::Facade> facade = context_->factorySender(responseFacade_);
  if (!facade) return;
  const boost::shared_ptr<FacadeMessageImpl> message = FacadeMessageImpl::create(facade, AutomataId());
  message->setEndpoint(answeredFrom_);
  const boost::shared_ptr<NetworkChannel> channel = answeredFrom_.channel();
  if (!channel) return;
  channel->sendMessage(message->getEndpoint(), message);
  const boost::shared_ptr<CpRetransmitMessage> timer =
      CpRetransmitMessage::create(getAutomataId(), message, *context_, channel);
  if (facade->retransmitable) {
    const int interval = static_cast<int>(timer->jitteredInterval(nullptr));
    if (const boost::shared_ptr<TimerChannel>& timers = clientPeer_->getTimerChannel()) {
      (void)timers->registerTimedMessage(interval, timer);
      TLOG_DEBUG << " Start timer, msec: " << interval;
    }
  }
}

void ClientPeerConnectAutomata::handleCpConnSpResponse(const CpConnSpResponse& message) {
  if (state_ != CONNECTING) return;
  TLOG_TRACE << " Got facade message in ClientPeerConnectAutomata:" << getAutomataId();
  const boost::shared_ptr<trelk::FacadeImpl> facade = context_->analyse(message.packet);
  if (!facade) {
    TLOG_TRACE << " Drop packet";
    return;
  }
  if (context_->cpSpState == FacadeContextCP_SP::CONNECTED_TO_SP) {
    if (settings_.disableDirectConnection) context_->peerCapabilities.setCapability(PeerCapability::UDP, false);
    TLOG_INFO << context_->tsi << " Connected to '" << deviceName_ << "'";
    TLOG_DEBUG << context_->tsi << " CP IPX: " << context_->this_end;
    TLOG_DEBUG << context_->tsi << " SP IPX: " << context_->other_end;
    TLOG_DEBUG << context_->tsi << " TCP Gateway: " << context_->gateway
               << (settings_.disableTcpFallback ? " (disabled)" : isUnset(context_->gateway) ? " (none)" : " (enabled)");
    TLOG_DEBUG << context_->tsi << " Websocket Gateway: " << context_->gwwsUrl
               << (settings_.disableWebsocketFallback ? " (disabled)"
                   : context_->gwwsUrl.empty()        ? " (none)"
                                                      : " (enabled)");
    TLOG_DEBUG << context_->tsi << " STUNserver: " << context_->stunServerEndpoint;
    TLOG_INFO << context_->tsi << " ASYNC Micro Dialogue: " << context_->asyncDialogue << "/"
              << context_->useAsyncPeer();
    handleConnected(message.packet);
  } else if (context_->cpSpState == FacadeContextCP_SP::ERROR_CP_SP) {
    handleError(Event::event(static_cast<int>(context_->notifyCode), Event::UNSPECIFIED_ERROR));
  }
}

void ClientPeerConnectAutomata::abortConnect() {
  TLOG_TRACE << "abortConnect";
  if (state_ == CONNECTED || state_ == FAILED || state_ == ABORTED) return;
  setState(ABORTED);
}

void ClientPeerConnectAutomata::handleConnected(const std::shared_ptr<trelk::Packet>& answer) {
  auto ended = CpRemoteConnectEnded::create(AutomataId(clientpeer_actor::CONNECT_BASE, context_->tsi.cp, 0));
  // Bits 2 and 10 choose an unencrypted data phase and relay handshake: only the proven answer's
  // own statement counts, never what the unproven first answer claimed.
  PeerCapability proven;
  trelk::updateCapabilities(answer, proven);
  std::shared_ptr<trelk::CryptoHelper> crypto = createCryptoHelper(proven);
  if (!crypto) {
    handleError(Event::CONNECTION_ERROR);
    return;
  }
  setState(CONNECTED);
  ended->context = context_;
  ended->fallbackConnections = createFallbackConnections(proven);
  ended->cryptoHelper = std::move(crypto);
  ended->status = 0;
  ended->stunClient = stunClient_;
  sendResult(std::move(ended));
}

trelk::ConnectionData::Fallbacks ClientPeerConnectAutomata::createFallbackConnections(const PeerCapability& proven) {
  trelk::ConnectionData::Fallbacks result;
  TLOG_TRACE << "buildHandshakePacket: Capability bits. " << proven;
  bool allowsUnencrypted = false;
  (void)proven.getCapability(PeerCapability::CL_U, allowsUnencrypted);
  trelk::FallbackManager& manager = clientPeer_->fallbackManager();
  if (!settings_.disableTcpFallback) {
    const trelk::FallbackConnectionContext::Ptr tcp = trelk::FallbackConnectionContext::createTcpContext(
        context_->tsi, context_->gwConnId(), context_->gateway, trelk::FALLBACK_PEER_CLIENT, context_->crypto());
    tcp->encrypted = !allowsUnencrypted;
    if (trelk::FallbackConnectionPtr connection = manager.createFallbackConnectionTCP(tcp)) result.insert(connection);
  }
  if (allowsUnencrypted && !settings_.disableWebsocketFallback) {
    const trelk::FallbackConnectionContext::Ptr ws = trelk::FallbackConnectionContext::createUnencryptedWebsocketContext(
        context_->tsi, context_->gwConnId(), context_->gwwsUrl, trelk::FALLBACK_PEER_CLIENT, context_->crypto());
    if (trelk::FallbackConnectionPtr connection = manager.createFallbackConnectionWebsocket(ws)) {
      result.insert(connection);
    }
  }
  return result;
}

std::shared_ptr<trelk::CryptoHelper> ClientPeerConnectAutomata::createCryptoHelper(const PeerCapability& proven) {
  trelk::CryptoContext& crypto = *context_->crypto();
  bool nullData = false;
  if (context_->p2pEncryption != 0 && proven.getCapability(PeerCapability::NO_CRYPT, nullData) && nullData) {
    crypto.setDataMode(trelk::CryptoContext::CRYPT_W_NULL_DATA);
  }
  // A data phase without its keys would fail every packet: the connect fails instead.
  if (!crypto.initSharedKey(true)) {
    TLOG_ERROR << context_->tsi << " Could not prepare the data cipher";
    return nullptr;
  }
  return trelk::CryptoHelper::createStdHelper(context_);
}

void ClientPeerConnectAutomata::handleError(int code) {
  auto ended = CpRemoteConnectEnded::create(AutomataId(clientpeer_actor::CONNECT_BASE, context_->tsi.cp, 0));
  setState(FAILED);
  ended->status = code;
  ended->stunClient = stunClient_;
  sendResult(std::move(ended));
}

void ClientPeerConnectAutomata::sendResult(boost::shared_ptr<CpRemoteConnectEnded> ended) {
  // A websocket relay opens a connection of its own.
  closeHandshakeConnection();
  if (const boost::shared_ptr<AutomataList>& list = clientPeer_->getAutomataList()) list->sendMessage(std::move(ended));
}

void ClientPeerConnectAutomata::closeHandshakeConnection() {
  if (handshakeConnection_) handshakeConnection_->close();
}

void ClientPeerConnectAutomata::close() {
  boost::lock_guard<boost::recursive_mutex> lock(mutex());
  TLOG_TRACE << "ClientPeerConnectAutomata::close";
  closed_ = true;
  resolver_.cancel();
  if (stunClient_) stunClient_->cancel();
  closeHandshakeConnection();
}
