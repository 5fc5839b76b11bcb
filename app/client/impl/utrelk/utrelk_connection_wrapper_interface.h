#pragma once
// A device-request connection: one request/response exchange at a time over an established
// connection to a device, with the device's driver URL and version. Shared by the session's
// cache (UTrelkConnectionManager) and its callers.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/shared_ptr.hpp>

class AbstractConnection;

namespace trelk {

// How a device-request connection reaches its device.
enum ConnectionType : int {
  P2P = 0,
  TCP = 1,
  HTTP = 2,
  LocalLegacy = 3,
  LocalConnection = 4,
  FramingConnection = 5,  // printed "Framing"
  UnknownConnection = 6,  // printed "Unknown"
};

// The type's name; a value above 6 writes nothing.
std::ostream& operator<<(std::ostream& os, ConnectionType type);

class UTrelkConnectionWrapperInterface {
 public:
  // The first `requestLength` bytes of `buffer` go out; the reply (at most `capacity` bytes)
  // comes back in `buffer` with its length in `replyLength`. The request is resent every
  // `retransmitMs` until the reply comes or `waitMs` have passed. False with `error` set (an
  // event code, never 0); for a device exception also `deviceException`.
  [[nodiscard]] virtual bool sendAndReceive(uint8_t* buffer, size_t capacity, size_t requestLength,
                                            size_t& replyLength, size_t waitMs, size_t retransmitMs,
                                            int& error, int& deviceException) = 0;
  virtual void close() = 0;
  virtual bool isOpen() = 0;
  virtual std::string customUrl() = 0;
  virtual void setCustomUrl(const std::string& url) = 0;
  virtual std::string microVersion() = 0;
  virtual void setMicroVersion(const std::string& version) = 0;
  virtual ConnectionType connectionType() = 0;
  virtual boost::shared_ptr<AbstractConnection> getConnection() = 0;
  virtual ~UTrelkConnectionWrapperInterface() = default;

  // Maps a framing's request/response result to the outcome of sendAndReceive. `buffer` holds
  // the `replyLength` bytes that came back; for a device exception (result 1) they start with
  // its code, big-endian. True only for result 0.
  [[nodiscard]] bool handleSendAndReceiveResult(int framingResult, const uint8_t* buffer, size_t& replyLength,
                                                int& error, int& deviceException);
};

}  // namespace trelk
