#include "app/clientpeer/client_peer.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include <boost/make_shared.hpp>
#include <json/value.h>
#include <json/writer.h>

#include "app/clientpeer/client_peer_facade_message_factory.h"
#include "app/clientpeer/client_peer_root_automata.h"
#include "base/concurrent_queue_perfdata.h"
#include "base/configuration.h"
#include "base/log.h"
#include "base/trelkthreadcache.h"
#include "comm/fallback/fallback_connection_cache.h"
#include "comm/packet/log_util.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "framework/automata_list.h"
#include "framework/net/udp_channel.h"
#include "framework/net/ws_channel_client.h"
#include "statistics/client/statistics_automata_client.h"
#include "util/trelk_io_cache.h"

TRELK_LOG_REGISTER(APP)

namespace {

// The relay machinery's own name and its io threads.
constexpr const char* kFallbackName = "CP";
constexpr size_t kFallbackThreads = 1;
// The diagnostic server's pool.
constexpr const char* kWebServerName = "ClientPeerWeb";
constexpr size_t kWebServerThreads = 1;

enum DumpWhat : int { DUMP_THREADS = 0, DUMP_IO_SERVICES = 1, DUMP_QUEUES = 2, DUMP_ACTORS = 3, DUMP_RELAYS = 4 };

std::string jsonText(const Json::Value& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace

ClientPeerSettings ClientPeerSettings::fromConfiguration() {
  const trelk::Configuration& c = *trelk::Configuration::instance;
  ClientPeerSettings s;
  s.workers = c.clientPeerWorkers(false);
  s.webPort = c.clientWebServicePort(false);
  s.maxConnectTimeMs = c.maxConnectTimeCP(false);
  s.protocolInitiatorVersion = c.protocolInitiatorVersion(false);
  s.maxRetransSP = static_cast<unsigned>(std::max<int64_t>(0, c.maxRetransSP(false)));
  s.timeoutCP = static_cast<unsigned>(std::max<int64_t>(0, c.timeoutCP(false)));
  return s;
}

boost::shared_ptr<ClientPeer> ClientPeer::create(const std::string& name, trelk::CallbackReceiver* callbackReceiver,
                                                 const boost::shared_ptr<trelk::ControllerResolver>& controllerResolver,
                                                 int webPort) {
  return create(name, callbackReceiver, controllerResolver, webPort, ClientPeerSettings::fromConfiguration(), nullptr,
                nullptr);
}

boost::shared_ptr<ClientPeer> ClientPeer::create(const std::string& name, trelk::CallbackReceiver* callbackReceiver,
                                                 const boost::shared_ptr<trelk::ControllerResolver>& controllerResolver,
                                                 int webPort, const ClientPeerSettings& settings,
                                                 std::shared_ptr<ClientPeerFactory> factory,
                                                 std::shared_ptr<trelk::Clock> clock) {
  if (!factory) factory = makeStandardClientPeerFactory();
  if (!clock) clock = trelk::realClock();
  // The deleter stops before it deletes, which a plain delete would not.
  return boost::shared_ptr<ClientPeer>(
      new ClientPeer(name, callbackReceiver, controllerResolver, webPort, settings, std::move(factory), std::move(clock)),
      &ClientPeer::deleter);
}

void ClientPeer::deleter(ClientPeer* clientPeer) { clientPeer->selfDestruct(); }

void ClientPeer::selfDestruct() {
  stop(true);
  delete this;
}

ClientPeer::ClientPeer(const std::string& name, trelk::CallbackReceiver* callbackReceiver,
                       const boost::shared_ptr<trelk::ControllerResolver>& controllerResolver,
                       int webPort, const ClientPeerSettings& settings,
                       std::shared_ptr<ClientPeerFactory> factory,
                       std::shared_ptr<trelk::Clock> clock)
    : trelk::PeerApplication(name, 0, settings.workers, callbackReceiver, controllerResolver,
                             clock),
      settings_(settings),
      factory_(std::move(factory)),
      clock_(std::move(clock)),
      fallbackManager_(kFallbackName, kFallbackThreads),
      websocketClientManager_(trelk::WebsocketClientManager::create()) {
  TLOG_TRACE << "ClientPeer ctor";
  (void)trelk::installPacketPrinter();
  const int port = webPort != 0 ? webPort : settings_.webPort;
  if (port != 0) startWebServer(port);
}

void ClientPeer::startWebServer(int port) {
  if (port < 0 || port > 65535) {
    TLOG_ERROR << "ClientPeer: diagnostic port " << port << " is not a TCP port";
    return;
  }
  boost::system::error_code ec;
  httpServer_ = trelk::LoopbackHttpServer::start(kWebServerName, static_cast<uint16_t>(port), kWebServerThreads, ec);
  if (!httpServer_) {
    TLOG_ERROR << "ClientPeer: cannot serve the diagnostic pages on port " << port << ": " << ec.message();
    return;
  }
  typedef trelk::LoopbackHttpServer::Request Request;
  typedef trelk::LoopbackHttpServer::Response Response;
  // The server is stopped (its workers joined) before this object goes.
  httpServer_->addResource("/api/1/stats", [this](const Request& q, Response& r) { clientStats(q, r); });
  const std::pair<const char*, int> dumps[] = {{"/api/1/threads", DUMP_THREADS},
                                               {"/api/1/ioservices", DUMP_IO_SERVICES},
                                               {"/api/1/cq", DUMP_QUEUES},
                                               {"/api/1/automatas", DUMP_ACTORS},
                                               {"/api/1/client/fallbacks", DUMP_RELAYS}};
  for (const auto& dump : dumps) {
    const int what = dump.second;
    httpServer_->addResource(dump.first, [this, what](const Request& q, Response& r) { clientDump(q, r, what); });
  }
}

ClientPeer::~ClientPeer() {
  TLOG_TRACE << "ClientPeer dtor";
  if (httpServer_) httpServer_->stop();
  httpServer_.reset();
  {
    std::lock_guard<std::mutex> lock(pskMutex_);
    pskMap_.clear();
  }
  websocketClientManager_.reset();
  wsChannel_.reset();
  rootAutomata_.reset();
}

ClientPeer::connect_t ClientPeer::connectTo(const std::string& deviceName, trelk::ClientPeerConnectData& data) {
  const boost::shared_ptr<ClientPeerRootAutomata> root = rootAutomata_;
  if (!root) return trelk::ConnectionData::FAILURE;
  return root->connectTo(deviceName, data);
}

void ClientPeer::abortConnection(uint32_t connectId) {
  if (const boost::shared_ptr<ClientPeerRootAutomata> root = rootAutomata_) root->abortConnection(connectId);
}

boost::optional<trelk::LocalConnectionPsk> ClientPeer::getSharedKey(const std::string& deviceName) const {
  std::lock_guard<std::mutex> lock(pskMutex_);
  const auto it = pskMap_.find(deviceName);
  if (it == pskMap_.end()) return boost::none;
  return it->second;
}

void ClientPeer::setSharedKey(const std::string& deviceName, const trelk::LocalConnectionPsk& psk) {
  std::lock_guard<std::mutex> lock(pskMutex_);
  pskMap_[deviceName] = psk;
}

bool ClientPeer::setSharedKey(const std::string& deviceName, const char* keyId, const char* key) {
  if (keyId == nullptr || key == nullptr) {
    TLOG_ERROR << "ClientPeer: no key stored for " << deviceName << ": missing key id or key";
    return false;
  }
  trelk::LocalConnectionPsk psk;
  std::memcpy(psk.keyId.data(), keyId, psk.keyId.size());
  std::memcpy(psk.key.data(), key, psk.key.size());
  setSharedKey(deviceName, psk);
  return true;
}

bool ClientPeer::initRootAutomata(int& /*err*/) {
  {
    std::lock_guard<std::mutex> lock(dumpMutex_);
    dumpList_ = getAutomataList();
  }
  rootAutomata_ = ClientPeerRootAutomata::create(this, getCertificate(), getAutomataList());
  (void)addAutomata(rootAutomata_);
  (void)addAutomata(trelk::StatisticsAutomataClient::create(this));
  return true;
}

bool ClientPeer::initChannels(int& err) {
  const boost::shared_ptr<UDPChannel> udp =
      UDPChannel::create(getAutomataList(), boost::make_shared<ClientPeerFacadeMessageFactory>());
  (void)addChannel(udp);
  setNetworkChannel(udp);
  if (!udp->initialise(err)) return false;

  wsChannel_ = trelk::WSChannelClient::create(getAutomataList(), boost::make_shared<ClientPeerFacadeMessageFactory>());
  if (!wsChannel_->initialise(err)) {
    TLOG_ERROR << "Could not initialise websocket client channel";
    err = 0;
  }
  (void)addChannel(wsChannel_);
  return true;
}

bool ClientPeer::initPost(int& /*err*/) {
  std::string names;
  ctrlNames(names);
  const std::shared_ptr<trelk::Certificate> certificate = getCertificate();
  TLOG_INFO << "ClientPeer '" << (certificate ? certificate->getUserId() : std::string()) << "' running using controller(s):"
            << names;
  (void)rootAutomata_->initGarbageCollection();
  return true;
}

void ClientPeer::stop(bool internal) {
  if (websocketClientManager_) {
    websocketClientManager_->stop();
    websocketClientManager_->cleanup();
  }
  fallbackManager_.stop();
  Application::stop(internal);
}

void ClientPeer::clientDump(const trelk::LoopbackHttpServer::Request& /*request*/,
                            trelk::LoopbackHttpServer::Response& response, int what) {
  response.status = 200;
  Json::Value value;  // null
  switch (what) {
    case DUMP_THREADS:
      value = trelk::TrelkThreadCache_DumpCacheAsJson();
      break;
    case DUMP_IO_SERVICES:
      value = trelk::TrelkIoCache_DumpCacheAsJson();
      break;
    case DUMP_QUEUES:
      value = ConcurrentQueuePrintCacheDumpAsJson();
      break;
    case DUMP_ACTORS: {
      boost::shared_ptr<AutomataList> list;
      {
        std::lock_guard<std::mutex> lock(dumpMutex_);
        list = dumpList_.lock();
      }
      if (list) value = list->dumpAsJson();
      break;
    }
    case DUMP_RELAYS:
      value = trelk::FallbackConnectionCacheAsJson();
      break;
    default:
      break;
  }
  response.body = jsonText(value);
}

void ClientPeer::clientStats(const trelk::LoopbackHttpServer::Request& /*request*/,
                             trelk::LoopbackHttpServer::Response& response) {
  response.status = 200;
  response.body = jsonText(Json::Value());
}
