#pragma once
// The work of FramingConnectionAdapterFactory. `mutex` guards `pending`; it is held to insert and
// remove a request and throughout an abort sequence (so a new connect waits for one to end),
// never across a connect.
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/common/connection/abstract_connection.h"
#include "util/clock.h"

class ClientPeer;

namespace trelk {

class BasicSessionInterface;
class PendingConnectionRequest;

class FramingConnectionAdapterFactoryImpl {
 public:
  // The name every connection of the factory gets.
  static constexpr const char* kConnectionName = "(self)->TrelkServer";
  // Notified with the host name after every successful connection.
  static constexpr const char* kConnectedTopic = "topicConnectedToRemote";

  FramingConnectionAdapterFactoryImpl(std::shared_ptr<BasicSessionInterface> session, std::shared_ptr<Clock> clock);

  bool createConnectionToHost(boost::shared_ptr<AbstractConnection>& out, const std::string& host, int& error);
  bool abortPendingConnectionRequests();

  // The connect proper, with the reachability probe of the portal beside it.
  bool connectTo(boost::shared_ptr<AbstractConnection>& out, const std::string& host,
                 const boost::shared_ptr<ClientPeer>& clientPeer, const std::string& connectionName,
                 const std::shared_ptr<PendingConnectionRequest>& request, int& error, std::string& connectText);

  // The requests in flight now.
  size_t pendingCount() const;

 private:
  const std::shared_ptr<BasicSessionInterface> session_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<PendingConnectionRequest>> pending_;
};

}  // namespace trelk
