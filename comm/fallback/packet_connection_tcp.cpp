#include "comm/fallback/packet_connection_tcp.h"

#include <cstring>
#include <sstream>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/log_util.h"
#include "util/big_endian.h"
#include "util/trelk_error.h"

TRELK_LOG_REGISTER(FALLBACK)

namespace trelk {

std::string printTcpEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream os;
  if (endpoint.address().is_v6()) {
    os << '[' << endpoint.address().to_string() << ']';
  } else {
    os << endpoint.address().to_string();
  }
  os << ':' << endpoint.port();
  return os.str();
}

PacketConnectionTCP::PacketConnectionTCP(boost::asio::io_service& io,
                                         ConnectionSettingsSource settings)
    : io_(io), socket_(io), buffer_(BUFFER_SIZE), settings_(std::move(settings)) {}

PacketConnectionTCP::~PacketConnectionTCP() = default;

void PacketConnectionTCP::asyncConnect(const boost::asio::ip::tcp::endpoint& endpoint,
                                       Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  socket_.async_connect(endpoint, [this, callback](const boost::system::error_code& error) {
    connected(error, callback);
  });
}

void PacketConnectionTCP::connected(const boost::system::error_code& error,
                                    const Callback& callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    boost::system::error_code optionError;
    socket_.set_option(boost::asio::ip::tcp::no_delay(settings_().tcpNoDelay), optionError);
    if (optionError) {
      TLOG_DEBUG << name_ << " could not set tcp nodelay so running without this feature";
    }
  }
  opened();
  callback(error);
}

void PacketConnectionTCP::opened() {
  std::lock_guard<std::mutex> lock(mutex_);
  boost::system::error_code ignored;
  const boost::asio::ip::tcp::endpoint any(boost::asio::ip::address_v4::any(), 0);
  local_ = socket_.local_endpoint(ignored);
  if (ignored) local_ = any;
  remote_ = socket_.remote_endpoint(ignored);
  if (ignored) remote_ = any;
  name_ = "TCP Connection " + printTcpEndpoint(local_) + " <-> " + printTcpEndpoint(remote_);
}

void PacketConnectionTCP::sendBytes(const uint8_t* data, size_t size, Callback callback) {
  LogUtil::logSender(localEndpoint(), remoteEndpoint(), data, size);
  ++packetsSent_;
  bytesSent_ += size;
  std::lock_guard<std::mutex> lock(mutex_);
  sendCallback_ = std::move(callback);
  boost::asio::async_write(socket_, boost::asio::buffer(data, size),
                           [this](const boost::system::error_code& error, size_t) {
                             packetSent(error);
                           });
}

void PacketConnectionTCP::packetSent(const boost::system::error_code& error) {
  Callback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback.swap(sendCallback_);
  }
  if (callback) callback(error);
}

template <typename Done>
void PacketConnectionTCP::startRead(size_t atLeast, Done done) {
  boost::asio::async_read(socket_,
                          boost::asio::buffer(buffer_.data() + buffered_, BUFFER_SIZE - buffered_),
                          boost::asio::transfer_at_least(atLeast), done);
}

void PacketConnectionTCP::recvInto(uint8_t* data, size_t size, RecvCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  recvCallback_ = std::move(callback);
  if (lost_) {
    boost::asio::post(io_, [this] { reportError(TrelkErrc::kInvalidHeader); });
    return;
  }
  if (buffered_ >= HEADER_LENGTH) {
    // The packet may be whole already; it is still handed out from the io service.
    boost::asio::post(io_, [this, data, size] { recvPacket(data, size); });
    return;
  }
  startRead(HEADER_LENGTH - buffered_,
            [this, data, size](const boost::system::error_code& error, size_t bytes) {
              headerReceived(error, bytes, data, size);
            });
}

void PacketConnectionTCP::headerReceived(const boost::system::error_code& error, size_t bytes,
                                         uint8_t* data, size_t size) {
  if (error) {
    doPacketReceivedCallback(error, bytes);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    buffered_ += bytes;
  }
  recvPacket(data, size);
}

void PacketConnectionTCP::recvPacket(uint8_t* data, size_t size) {
  size_t length = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (buffered_ < HEADER_LENGTH) {
      lock.unlock();
      TLOG_ERROR << "Invalid packet size is less then " << HEADER_LENGTH;
      reportError(TrelkErrc::kInvalidHeader);
      return;
    }
    length = loadBe16(&buffer_[14]);
    if (length < HEADER_LENGTH) {
      lost_ = true;
      lock.unlock();
      TLOG_ERROR << "Invalid packet header, size: " << length;
      reportError(TrelkErrc::kInvalidHeader);
      return;
    }
    if (buffered_ < length) {
      startRead(length - buffered_,
                [this, data, size, length](const boost::system::error_code& error, size_t bytes) {
                  packetReceived(error, bytes, data, size, length);
                });
      return;
    }
  }
  handlePacketReceived(data, size, length);
}

void PacketConnectionTCP::packetReceived(const boost::system::error_code& error, size_t bytes,
                                         uint8_t* data, size_t size, size_t length) {
  if (error) {
    doPacketReceivedCallback(error, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    buffered_ += bytes;
  }
  handlePacketReceived(data, size, length);
}

void PacketConnectionTCP::handlePacketReceived(uint8_t* data, size_t size, size_t length) {
  if (length > size) {
    TLOG_ERROR << "Supplied buffer is too small to handle the packet.";
    reportError(TrelkErrc::kBufferTooSmall);
    return;
  }
  boost::asio::ip::tcp::endpoint local;
  boost::asio::ip::tcp::endpoint remote;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (buffered_ < length) {
      lock.unlock();
      reportError(TrelkErrc::kInvalidPacket);
      return;
    }
    std::memcpy(data, buffer_.data(), length);
    std::memmove(buffer_.data(), buffer_.data() + length, buffered_ - length);
    buffered_ -= length;
    local = local_;
    remote = remote_;
  }
  // Counted once delivered: a packet refused for a short range is counted when it goes out.
  ++packetsReceived_;
  bytesReceived_ += length;
  LogUtil::logReceiver(local, remote, data, length);
  doPacketReceivedCallback(trelkError(TrelkErrc::kSuccess),
                           length);
}

void PacketConnectionTCP::reportError(TrelkErrc code) {
  doPacketReceivedCallback(trelkError(code), 0);
}

void PacketConnectionTCP::doPacketReceivedCallback(const boost::system::error_code& error,
                                                   size_t count) {
  RecvCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback.swap(recvCallback_);
  }
  if (callback) callback(error, count);
}

void PacketConnectionTCP::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  TLOG_DEBUG << name_ << " close()";
  boost::system::error_code error;
  if (socket_.is_open()) {
    socket_.set_option(boost::asio::socket_base::linger(true, 1), error);
    if (error) {
      TLOG_WARN << name_ << " An error occurred when setting linger option operations on socket: "
                << error.value() << ": " << error.message();
    }
    TLOG_DEBUG << name_ << " socket_.shutdown";
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    if (error) {
      TLOG_DEBUG << name_ << " An error occurred when shutting down socket: " << error.value()
                 << ": " << error.message();
    }
  }
  TLOG_DEBUG << name_ << " socket_.close";
  socket_.close(error);
  if (error) {
    TLOG_DEBUG << name_ << " An error occurred when closing socket: " << error.value() << ": "
               << error.message();
  }
}

std::string PacketConnectionTCP::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

boost::asio::ip::tcp::endpoint PacketConnectionTCP::localEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_;
}

boost::asio::ip::tcp::endpoint PacketConnectionTCP::remoteEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote_;
}

bool PacketConnectionTCP::noDelay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  boost::asio::ip::tcp::no_delay option;
  boost::system::error_code error;
  socket_.get_option(option, error);
  return !error && option.value();
}

ConnectionStats PacketConnectionTCP::stats() const {
  ConnectionStats s;
  s.packetsReceived = packetsReceived_;
  s.bytesReceived = bytesReceived_;
  s.packetsSent = packetsSent_;
  s.bytesSent = bytesSent_;
  return s;
}

}  // namespace trelk
