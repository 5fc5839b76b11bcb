#include "app/common/connection/framing_connection_adapter_factory_impl.h"

#include <ctime>
#include <utility>

#include "app/client/api/core/session_interface.h"
#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/client_peer_connect_data.h"
#include "app/common/connection/connection_factory.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "app/common/connection/pending_connection_request.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/topic/trelk_topic_service.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(CONNECTION)

namespace trelk {

FramingConnectionAdapterFactory::FramingConnectionAdapterFactory(std::shared_ptr<BasicSessionInterface> session)
    : FramingConnectionAdapterFactory(std::move(session), realClock()) {}

FramingConnectionAdapterFactory::FramingConnectionAdapterFactory(std::shared_ptr<BasicSessionInterface> session,
                                                                 std::shared_ptr<Clock> clock)
    : impl_(std::make_unique<FramingConnectionAdapterFactoryImpl>(std::move(session), std::move(clock))) {}

FramingConnectionAdapterFactory::~FramingConnectionAdapterFactory() = default;

bool FramingConnectionAdapterFactory::createConnectionToHost(boost::shared_ptr<AbstractConnection>& out,
                                                             const std::string& host, int& error) {
  return impl_->createConnectionToHost(out, host, error);
}

bool FramingConnectionAdapterFactory::abortPendingConnectionRequests() {
  return impl_->abortPendingConnectionRequests();
}

FramingConnectionAdapterFactoryImpl::FramingConnectionAdapterFactoryImpl(std::shared_ptr<BasicSessionInterface> session,
                                                                         std::shared_ptr<Clock> clock)
    : session_(std::move(session)), clock_(std::move(clock)) {}

size_t FramingConnectionAdapterFactoryImpl::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

bool FramingConnectionAdapterFactoryImpl::createConnectionToHost(boost::shared_ptr<AbstractConnection>& out,
                                                                 const std::string& host, int& error) {
  if (!session_ || !session_->isLoggedIn()) {
    error = Event::NOT_LOGGED_IN;
    TLOG_WARN << "Tried to establish data connection on a closed Trelk connection";
    return false;
  }
  auto request = std::make_shared<PendingConnectionRequest>(session_, clock_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.insert(request);
  }
  boost::shared_ptr<AbstractConnection> result;
  std::string connectText;
  const bool ok = connectTo(result, host, session_->getClientPeer(), kConnectionName, request, error, connectText);
  out = result;
  if (!ok) {
    TLOG_WARN << "Could not connect to trelk host " << host << ": " << Event::name(error);
  } else {
    request->complete();
    TrelkTopicService::accessInstance(false)->notify(kConnectedTopic, host);
    TLOG_INFO << "Connected to trelk host " << host << ": " << connectText;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(request);
  }
  return ok;
}

bool FramingConnectionAdapterFactoryImpl::connectTo(boost::shared_ptr<AbstractConnection>& out,
                                                    const std::string& host,
                                                    const boost::shared_ptr<ClientPeer>& clientPeer,
                                                    const std::string& connectionName,
                                                    const std::shared_ptr<PendingConnectionRequest>& request,
                                                    int& error, std::string& connectText) {
  TLOG_DEBUG << "Trelk connect request to peer " << host;
  if (request->isAbortRequested()) {
    error = Event::USER_ABORT;
    TLOG_DEBUG << "Connection request was aborted while waiting on mutex";
    return false;
  }
  // Tells a missing internet access apart from other failures; nobody waits for it, and
  // releasing it on the way out stops it.
  const std::shared_ptr<ReachabilityProbe> probe =
      ReachabilityProbe::create(Configuration::instance->urlPortalHost(false));
  probe->start();

  ClientPeerConnectData data(request->getConnectionHandle());
  TLOG_DEBUG << "CP: Invoking connectTo() " << host << " on cp instance " << static_cast<const void*>(clientPeer.get());
  PeerCapability::p2pEncryption_t wish = 0;
  if (GroupName::isUnencryptedDevice(host.c_str())) {
    wish = 1;
    TLOG_WARN << "Potentially disabling crypto on uTrelk GSP connection request";
  }
  const std::clock_t started = std::clock();
  const ConnectionData::connect_t result = data.connectTo(clientPeer, host, wish);
  // The caller's code is written only on failure.
  int reason = data.reason;
  TLOG_DEBUG << "connectTo() " << host << " on cp instance " << static_cast<const void*>(clientPeer.get())
             << " returned " << ConnectionData::connectResultStr(result) << " and ec=" << reason << " in "
             << static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC << " seconds, cpd: " << data;

  if (result == ConnectionData::FAILURE) {
    if (probe->done() && !probe->succeeded()) reason = Event::NO_INTERNET_ACCESS;
    error = reason;
    TLOG_ERROR << "A connection error occurred when establishing connection to " << host << " (" << error
               << "): " << Event::name(error);
    return false;
  }
  if (request->isAbortRequested()) {
    error = Event::USER_ABORT;
    TLOG_DEBUG << "Abort was requested during connectTo()";
    return false;
  }
  boost::shared_ptr<AbstractConnection> connection;
  if (!FramingConnectionAdapter::create(connection, data)) {
    // A success code (no device-stack peer was reached) must not report the failure.
    error = reason > 0 ? reason : static_cast<int>(Event::CONNECTION_ERROR);
    TLOG_ERROR << "Could not create Trelk Connection";
    return false;
  }
  out = connection;
  connectText = data.text;
  connection->setName(connectionName);
  TLOG_INFO << "CONNECTED (" << connectionName << ")";
  return true;
}

bool FramingConnectionAdapterFactoryImpl::abortPendingConnectionRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) {
    TLOG_TRACE << "No pending connection requests to abort";
    return true;
  }
  bool status = true;
  for (const std::shared_ptr<PendingConnectionRequest>& request : pending_) {
    TLOG_TRACE << "Aborting pending connection ";
    status = request->abort() && status;
    TLOG_DEBUG << "Aborted pending connection " << (status ? "succeeded" : "failed");
  }
  TLOG_TRACE << "Abort sequence finished, status is " << status;
  return status;
}

}  // namespace trelk
