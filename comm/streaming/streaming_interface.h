#pragma once
// A reliable byte stream to a device, and the options of a stream that is opened.
#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/system/error_code.hpp>

#include "comm/framing/framing_codes.h"

namespace trelk {

// The requested configuration of a stream; the engine negotiates it with the peer.
struct FramingStreamConfig {
  uint16_t recvPacketSize = 0;
  uint16_t recvWinSize = 0;  // packets
  uint16_t xmitPacketSize = 0;
  uint16_t xmitWinSize = 0;  // packets
  uint16_t maxRetrans = 0;
  uint16_t timeoutMsec = 0;
  uint8_t enableWSRF = 0;
  uint8_t enableSACK = 0;
};

class StreamingInterface {
 public:
  typedef FramingCodes::result_t result_t;
  // Error codes of the "Stream errors" category and a byte count.
  typedef std::function<void(const boost::system::error_code&, size_t)> IoHandler;
  // An error code of the engine's own category.
  typedef std::function<void(const boost::system::error_code&)> CloseHandler;

  // Non-blocking; `sent` may be 0 when the send window is full.
  virtual result_t send(const uint8_t* data, size_t length, size_t& sent) = 0;
  // Non-blocking; NONE_AVAIL with `received` 0 when nothing is readable.
  virtual result_t recv(uint8_t* buffer, size_t length, size_t& received) = 0;
  // Buffers stay valid until their handler has run; at most one read and one write wait at a
  // time, a replaced one completes with operation-aborted and 0 bytes.
  virtual void asyncReadSome(uint8_t* buffer, size_t length, IoHandler handler) = 0;
  virtual void asyncWriteSome(const uint8_t* data, size_t length, IoHandler handler) = 0;
  // Completes once, with the total accepted, when all bytes are accepted or at the first error.
  virtual void asyncWriteAll(const uint8_t* data, size_t length, IoHandler handler) = 0;
  // Closes, and completes once the stream is closed: 0 after an orderly end, "Connection
  // aborted" after an abort.
  virtual void asyncClose(CloseHandler handler) = 0;
  virtual bool available() = 0;
  virtual bool close() = 0;
  virtual bool forceClose() = 0;
  virtual bool closeWrite() = 0;
  virtual bool isOpen() = 0;
  virtual bool isClosed() = 0;
  virtual bool isWriteable() = 0;
  // Ends the stream's timer, so that it can go once its users drop it.
  virtual void release() = 0;
  virtual uint16_t getTag() = 0;
  virtual ~StreamingInterface() = default;
};

}  // namespace trelk
