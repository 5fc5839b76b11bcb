#include "app/clientpeer/client_peer_messages.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "comm/handshake/crypto_helper.h"
#include "comm/handshake/facade_context.h"
#include "util/stun/stun_client.h"

boost::shared_ptr<CpConnectEnded> CpConnectEnded::create(const AutomataId& destination, uint32_t connectId,
                                                         trelk::ConnectionData::connect_t result) {
  return boost::make_shared<CpConnectEnded>(destination, connectId, result);
}
CpConnectEnded::CpConnectEnded(const AutomataId& destination, uint32_t id, trelk::ConnectionData::connect_t r)
    : Message(destination, AutomataId()), connectId(id), result(r) {}
CpConnectEnded::~CpConnectEnded() = default;
std::string CpConnectEnded::toString() const {
  return "CpConnectEnded " + std::to_string(connectId) + " " + trelk::ConnectionData::connectResultStr(result);
}

boost::shared_ptr<CpAbortConnect> CpAbortConnect::create(const AutomataId& destination) {
  return boost::make_shared<CpAbortConnect>(destination);
}
CpAbortConnect::CpAbortConnect(const AutomataId& destination) : Message(destination, AutomataId()) {}
CpAbortConnect::~CpAbortConnect() = default;
std::string CpAbortConnect::toString() const { return "CpAbortConnect " + getAutomataId().toString(); }

boost::shared_ptr<CpConnectTimeout> CpConnectTimeout::create(const AutomataId& destination) {
  return boost::make_shared<CpConnectTimeout>(destination);
}
CpConnectTimeout::CpConnectTimeout(const AutomataId& destination) : Message(destination, AutomataId()) {}
CpConnectTimeout::~CpConnectTimeout() = default;
std::string CpConnectTimeout::toString() const { return "CpConnectTimeout " + getAutomataId().toString(); }

boost::shared_ptr<CpLocalConnectEnded> CpLocalConnectEnded::create(const AutomataId& destination,
                                                                   trelk::LocalConnectionResult result) {
  return boost::make_shared<CpLocalConnectEnded>(destination, std::move(result));
}
CpLocalConnectEnded::CpLocalConnectEnded(const AutomataId& destination, trelk::LocalConnectionResult r)
    : Message(destination, AutomataId()), result(std::move(r)) {}
CpLocalConnectEnded::~CpLocalConnectEnded() = default;
std::string CpLocalConnectEnded::toString() const {
  return "CpLocalConnectEnded " + getAutomataId().toString() + " result " + std::to_string(result.index());
}

boost::shared_ptr<CpRemoteConnectEnded> CpRemoteConnectEnded::create(const AutomataId& destination) {
  return boost::make_shared<CpRemoteConnectEnded>(destination);
}
CpRemoteConnectEnded::CpRemoteConnectEnded(const AutomataId& destination) : Message(destination, AutomataId()) {}
CpRemoteConnectEnded::~CpRemoteConnectEnded() = default;
std::string CpRemoteConnectEnded::toString() const {
  return "CpRemoteConnectEnded " + getAutomataId().toString() + " status " + std::to_string(status);
}
