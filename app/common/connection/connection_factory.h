#pragma once
// The road from a session to an established connection: connect by the device's host name through
// the session's client peer, and abort every connect in flight at once.
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/common/connection/abstract_connection.h"
#include "util/clock.h"

namespace trelk {

class BasicSessionInterface;
class FramingConnectionAdapterFactoryImpl;

class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  // Blocks for the whole connect. True with `out` set; false with the event code in `error`
  // (written only on failure) and `out` empty.
  virtual bool createConnectionToHost(boost::shared_ptr<AbstractConnection>& out, const std::string& host,
                                      int& error) = 0;
  // True when every pending connect was aborted (also when there is none).
  virtual bool abortPendingConnectionRequests() = 0;
};

// Connections as framing connection adapters. Several threads may connect at once.
class FramingConnectionAdapterFactory : public ConnectionFactory {
 public:
  explicit FramingConnectionAdapterFactory(std::shared_ptr<BasicSessionInterface> session);
  // The clock of the pending requests' waits for their connect id.
  FramingConnectionAdapterFactory(std::shared_ptr<BasicSessionInterface> session, std::shared_ptr<Clock> clock);
  ~FramingConnectionAdapterFactory() override;
  FramingConnectionAdapterFactory(const FramingConnectionAdapterFactory&) = delete;
  FramingConnectionAdapterFactory& operator=(const FramingConnectionAdapterFactory&) = delete;

  bool createConnectionToHost(boost::shared_ptr<AbstractConnection>& out, const std::string& host,
                              int& error) override;
  bool abortPendingConnectionRequests() override;

  FramingConnectionAdapterFactoryImpl& impl() { return *impl_; }

 private:
  const std::unique_ptr<FramingConnectionAdapterFactoryImpl> impl_;
};

}  // namespace trelk
