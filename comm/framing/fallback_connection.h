#pragma once
// One relay connection through a device's gateway, over TCP or a websocket. It carries whole
// encoded packets once its relay handshake has completed. Always held by a boost shared pointer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include "util/trelk_error.h"
#include "util/trelkendpoint.h"
#include "util/tsi.h"

namespace trelk {

// Traffic counters of a relay connection.
struct ConnectionStats {
  uint64_t packetsReceived = 0;
  uint64_t bytesReceived = 0;
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;
};

class FallbackConnection : private boost::noncopyable {
 public:
  typedef std::function<void(const boost::system::error_code&)> Handler;
  typedef std::function<void(const boost::system::error_code&, size_t)> RecvHandler;

  virtual ~FallbackConnection() = default;
  // Opens the carrier and runs the relay handshake; the handler runs once, never inside the call.
  virtual void asyncConnect(Handler handler) = 0;
  // One encoded packet; the bytes stay valid until the handler has run. One send at a time.
  virtual void asyncSendPacket(const uint8_t* data, size_t length, Handler handler) = 0;
  // The next whole packet into the buffer; the handler gets its length.
  virtual void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) = 0;
  virtual bool stop() = 0;
  virtual bool close() = 0;
  virtual bool isOpen() const = 0;
  virtual bool isClosed() const = 0;
  virtual bool isReliable() const = 0;
  virtual bool isMicroTcpFallback() const = 0;
  virtual bool requiresKeepAlive() const = 0;
  virtual TSI tsi() const = 0;
  virtual std::string name() const = 0;
  virtual Endpoint endpoint() const = 0;
  virtual Endpoint local() const = 0;
  virtual std::string stateString() const = 0;
  virtual ConnectionStats getConnectionStats() const = 0;
};

typedef boost::shared_ptr<FallbackConnection> FallbackConnectionPtr;

}  // namespace trelk
