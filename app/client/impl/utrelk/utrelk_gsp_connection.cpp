#include "app/client/impl/utrelk/utrelk_gsp_connection.h"

#include <climits>
#include <utility>

#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "util/nice_wait.h"
#include "util/trelk_events.h"

namespace trelk {

namespace {

std::shared_ptr<Framing> framingOf(const boost::shared_ptr<AbstractConnection>& connection) {
  const auto adapter = boost::dynamic_pointer_cast<FramingConnectionAdapter>(connection);
  return adapter ? adapter->framing() : nullptr;
}

int clampMs(size_t ms) { return ms > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

}  // namespace

UTrelkGspConnection::UTrelkGspConnection(boost::shared_ptr<AbstractConnection> connection)
    : UTrelkGspConnection(std::move(connection), realClock()) {}

UTrelkGspConnection::UTrelkGspConnection(boost::shared_ptr<AbstractConnection> connection, std::shared_ptr<Clock> time)
    : connection_(std::move(connection)), time_(std::move(time)) {}

bool UTrelkGspConnection::sendAndReceive(uint8_t* buffer, size_t capacity, size_t requestLength, size_t& replyLength,
                                         size_t waitMs, size_t retransmitMs, int& error, int& deviceException) {
  const std::shared_ptr<Framing> framing = framingOf(connection_);
  if (!framing) {
    TLOG_WARN << "Framing pointer not available";
    error = Event::DATA_TRANSMISSION_PROBLEM;
    return false;
  }
  NiceWait ready(kReadyWaitMs, time_);
  while (!framing->isUnique()) {
    if (ready.timeOut()) {
      TLOG_WARN << "Framing not ready within " << kReadyWaitMs << " ms";
      error = Event::DATA_TRANSMISSION_PROBLEM;
      return false;
    }
  }
  TLOG_TRACE << "Framing is ready, continuing";
  // The pointer form: it reports a notification's bytes on every framing kind.
  replyLength = 0;
  const Framing::result_t result =
      framing->sendRecv(buffer, capacity, requestLength, replyLength, clampMs(waitMs), clampMs(retransmitMs));
  return handleSendAndReceiveResult(result, buffer, replyLength, error, deviceException);
}

void UTrelkGspConnection::close() { (void)connection_->close(); }

bool UTrelkGspConnection::isOpen() { return connection_->isOpen(); }

std::string UTrelkGspConnection::customUrl() { return connection_->customUrl(); }

void UTrelkGspConnection::setCustomUrl(const std::string& url) { connection_->setCustomUrl(url); }

std::string UTrelkGspConnection::microVersion() { return connection_->microVersion(); }

void UTrelkGspConnection::setMicroVersion(const std::string& version) { connection_->setMicroVersion(version); }

ConnectionType UTrelkGspConnection::connectionType() {
  const std::shared_ptr<Framing> framing = framingOf(connection_);
  if (!framing) return UnknownConnection;
  switch (static_cast<int>(framing->framingType())) {
    case FramingCodes::CONNECT_UDP_P2P:
      return P2P;
    case FramingCodes::CONNECT_UDP_LAN:
      return LocalConnection;
    case FramingCodes::CONNECT_LOCAL_LEGACY:
      return LocalLegacy;
    case FramingCodes::CONNECT_RELAY:
    case 3:  // no carrier of this number exists; read as TCP
    case FramingCodes::CONNECT_RELAY_MICRO_TCP:
      return TCP;
    default:
      return UnknownConnection;
  }
}

}  // namespace trelk
