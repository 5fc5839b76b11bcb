#include "framework/net/udp_channel.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "base/log.h"
#include "framework/automata_list.h"
#include "framework/ip_converter.h"
#include "framework/net/channel_messages.h"

namespace {
constexpr const char* kName = "UDP channel";

// IPv4 peers of the dual-stack socket show as ::ffff:a.b.c.d; actors compare the endpoint of an
// answer with the one they sent to, which was IPv4.
boost::asio::ip::udp::endpoint plainSender(const boost::asio::ip::udp::endpoint& sender) {
  if (sender.address().is_v6()) {
    if (const auto v4 = IpConverter::convertToIpV4(sender.address()))
      return boost::asio::ip::udp::endpoint(*v4, sender.port());
  }
  return sender;
}
}  // namespace

boost::shared_ptr<UDPChannel> UDPChannel::create(const boost::shared_ptr<AutomataList>& actorList,
                                                 const boost::shared_ptr<NetworkMessageFactory>& factory) {
  return boost::shared_ptr<UDPChannel>(new UDPChannel(actorList, factory));
}

UDPChannel::UDPChannel(const boost::shared_ptr<AutomataList>& actorList,
                       const boost::shared_ptr<NetworkMessageFactory>& factory)
    : actorList_(actorList),
      factory_(factory),
      pool_(trelk::TrelkIoService::createStarted(IO_SERVICE_NAME, 1)),
      socket_(std::make_shared<trelk::udp::socket>(pool_)),
      receiveBuffer_(RECEIVE_BUFFER_SIZE) {}

UDPChannel::~UDPChannel() { close(); }

bool UDPChannel::initialise(int& err) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_) {
    initialised_ = true;
    boost::system::error_code ec;
    socket_->open(ec);
    if (!ec) socket_->bind_port(0, ec);
    initError_ = ec.value();
    if (ec) {
      TLOG_ERROR << "UDP channel could not open its socket: " << ec.message();
      boost::system::error_code ignored;
      socket_->close(ignored);
    } else {
      TLOG_DEBUG << "UDP channel bound to " << socket_->local_endpoint(ec);
    }
  }
  err = initError_;
  return initError_ == 0;
}

void UDPChannel::run() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialised_ || initError_ != 0 || stopped_ || receiving_) return;
  receiving_ = true;
  startReceive();
}

void UDPChannel::startReceive() {
  const boost::shared_ptr<UDPChannel> self = shared_from_this();
  socket_->async_receive_from(boost::asio::buffer(receiveBuffer_), sender_,
                              [self](const boost::system::error_code& ec, size_t bytes) { self->received(ec, bytes); });
}

void UDPChannel::received(const boost::system::error_code& ec, size_t bytes) {
  if (ec) {
    std::lock_guard<std::mutex> lock(mutex_);
    receiving_ = false;
    if (!stopped_ && ec != boost::asio::error::operation_aborted)
      TLOG_ERROR << "UDP channel receive failed, receiving ends: " << ec.message();
    return;
  }
  if (factory_ && actorList_) {
    const trelk::Endpoint from(plainSender(sender_), boost::weak_ptr<NetworkChannel>(shared_from_this()));
    trelk::net::deliverReceived(*factory_, *actorList_, receiveBuffer_.data(), bytes, from, kName);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    receiving_ = false;
    return;
  }
  startReceive();
}

void UDPChannel::sendMessage(const trelk::Endpoint& endpoint, const boost::shared_ptr<Message>& message) {
  boost::shared_array<unsigned char> data;
  size_t size = 0;
  if (!trelk::net::serialiseForSending(message, kName, data, size)) return;
  const boost::asio::ip::udp::endpoint to = endpoint.endpointUdp();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || !initialised_ || initError_ != 0) {
    TLOG_ERROR << "UDP channel is not running, datagram to " << to << " not sent";
    return;
  }
  // The completion holds the bytes until the send is over. It holds neither the channel nor the
  // socket: they own the pool, which must not be destroyed on its own worker, and close waits
  // for this completion anyway.
  socket_->async_send_to(boost::asio::buffer(data.get(), size), to,
                         [data, size, to](const boost::system::error_code& ec, size_t) {
                           if (ec) TLOG_ERROR << "UDP channel could not send " << size << " bytes to " << to << ": " << ec.message();
                         });
}

void UDPChannel::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  socket_->stopSendRecv();
  boost::system::error_code ignored;
  socket_->cancel(ignored);
}

void UDPChannel::close() {
  stop();
  boost::system::error_code ignored;
  socket_->close(ignored);
  // Lets the aborted completions run, so nothing pending holds the channel afterwards.
  pool_->stop();
}

boost::asio::ip::udp::endpoint UDPChannel::localEndpoint() const {
  boost::system::error_code ec;
  const boost::asio::ip::udp::endpoint ep = socket_->local_endpoint(ec);
  if (ec) return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
  return ep;
}
