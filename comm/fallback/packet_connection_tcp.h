#pragma once
// The TCP socket of one relay connection. The stream carries whole packets back to back; each
// begins with the 16-byte packet header whose bytes 14-15 give the packet's total length
// (big-endian, header included), so one receive hands out exactly one packet.
//
// One send and one receive may be outstanding at a time (one callback slot each). Completions run
// on the io service given to the constructor; a receive callback is never called inside
// asyncRecvPacket, also when the packet is already buffered. The owner keeps the object alive
// until every operation it started has completed.
#include <atomic>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "comm/framing/connection_settings.h"
#include "comm/framing/fallback_connection.h"
#include "util/trelk_error.h"

namespace trelk {

class PacketConnectionTCP : private boost::noncopyable {
 public:
  typedef std::function<void(const boost::system::error_code&)> Callback;
  typedef std::function<void(const boost::system::error_code&, size_t)> RecvCallback;

  static constexpr size_t HEADER_LENGTH = 16;
  static constexpr size_t BUFFER_SIZE = 65536;

  // TCP_NODELAY follows `settings` as they are when the connection has connected.
  explicit PacketConnectionTCP(boost::asio::io_service& io,
                               ConnectionSettingsSource settings = configurationSettings());
  // Both callback slots are dropped uncalled.
  ~PacketConnectionTCP();

  void asyncConnect(const boost::asio::ip::tcp::endpoint& endpoint, Callback callback);

  // Any buffer with data() and size(); the bytes must stay valid until the callback has run.
  template <typename Range>
  void asyncSendPacket(const Range& range, Callback callback) {
    sendBytes(static_cast<const uint8_t*>(range.data()), range.size(), std::move(callback));
  }
  template <typename Range>
  void asyncRecvPacket(const Range& range, RecvCallback callback) {
    recvInto(static_cast<uint8_t*>(range.data()), range.size(), std::move(callback));
  }

  // Linger 1 s, shutdown, close; outstanding operations complete with operation aborted.
  void close();
  // Empty until the first connect has completed.
  std::string name() const;
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  boost::asio::ip::tcp::endpoint remoteEndpoint() const;
  ConnectionStats stats() const;
  // The socket's TCP_NODELAY as set after the connect; false when it cannot be read.
  bool noDelay() const;

 private:
  void sendBytes(const uint8_t* data, size_t size, Callback callback);
  void recvInto(uint8_t* data, size_t size, RecvCallback callback);

  void connected(const boost::system::error_code& error, const Callback& callback);
  void opened();
  void packetSent(const boost::system::error_code& error);
  void headerReceived(const boost::system::error_code& error, size_t bytes, uint8_t* data,
                      size_t size);
  void recvPacket(uint8_t* data, size_t size);
  void packetReceived(const boost::system::error_code& error, size_t bytes, uint8_t* data,
                      size_t size, size_t length);
  void handlePacketReceived(uint8_t* data, size_t size, size_t length);
  void doPacketReceivedCallback(const boost::system::error_code& error, size_t count);
  // Error n of the engine's category; 3 also marks the stream as lost for later receives.
  void reportError(TrelkErrc code);
  // Starts a read into the free part of the buffer, done once `atLeast` bytes have come. The
  // mutex is held by the caller.
  template <typename Done>
  void startRead(size_t atLeast, Done done);

  boost::asio::io_service& io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint local_{boost::asio::ip::address_v4::any(), 0};
  boost::asio::ip::tcp::endpoint remote_{boost::asio::ip::address_v4::any(), 0};
  std::atomic<uint64_t> packetsReceived_{0};
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<uint64_t> packetsSent_{0};
  std::atomic<uint64_t> bytesSent_{0};
  mutable std::mutex mutex_;
  std::string name_;
  std::vector<uint8_t> buffer_;
  const ConnectionSettingsSource settings_;
  size_t buffered_ = 0;
  // Set by a length field below the header's size: the stream cannot be cut any more.
  bool lost_ = false;
  Callback sendCallback_;
  RecvCallback recvCallback_;
};

// address ":" port, an IPv6 address in square brackets.
std::string printTcpEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace trelk
