#pragma once
// The device-request connection over a connection of the peer-connection layer. Its exchanges
// run on the framing of a FramingConnectionAdapter: first a wait until the framing has settled
// on its carrier (at most kReadyWaitMs on the connection's clock), then the framing's
// request/response exchange. Any thread may call it; the framing serialises the exchanges.
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"
#include "util/clock.h"

namespace trelk {

class UTrelkGspConnection : public UTrelkConnectionWrapperInterface {
 public:
  // The longest wait for the framing to become ready before an exchange.
  static constexpr unsigned kReadyWaitMs = 12500;

  // `connection` must be set. The real clock.
  explicit UTrelkGspConnection(boost::shared_ptr<AbstractConnection> connection);
  // The readiness wait runs on `time`.
  UTrelkGspConnection(boost::shared_ptr<AbstractConnection> connection, std::shared_ptr<Clock> time);

  // No framing, or not ready in time: false with error 2000058 and nothing sent.
  bool sendAndReceive(uint8_t* buffer, size_t capacity, size_t requestLength, size_t& replyLength, size_t waitMs,
                      size_t retransmitMs, int& error, int& deviceException) override;
  void close() override;
  bool isOpen() override;
  std::string customUrl() override;
  void setCustomUrl(const std::string& url) override;
  std::string microVersion() override;
  void setMicroVersion(const std::string& version) override;
  // From the framing's type; Unknown for a connection that is no framing adapter.
  ConnectionType connectionType() override;
  boost::shared_ptr<AbstractConnection> getConnection() override { return connection_; }

 private:
  const boost::shared_ptr<AbstractConnection> connection_;
  const std::shared_ptr<Clock> time_;
};

}  // namespace trelk
