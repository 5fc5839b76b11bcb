/*
 * Runs a UDP socket for the actor framework, with the state that handlers need kept in a shared
 * Core. Each completed receive is turned into a message for the actor list and then starts the
 * next receive, so one buffer is enough. Sends are serialised first and then started under the
 * Core's mutex. That mutex also covers the stopped flag, so no send or receive starts once stop
 * has set it. Closing stops first, then closes the socket and finally stops the pool.
 */
#include "framework/net/udp_channel.h"

#include <mutex>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/shared_array.hpp>
#include <boost/weak_ptr.hpp>

#include "base/log.h"
#include "comm/packet/log_util.h"
#include "framework/automata_list.h"
#include "framework/ip_converter.h"
#include "framework/net/channel_messages.h"
#include "framework/net/udp_socket.h"

namespace {
constexpr const char* kName = "UDP channel";

// IPv4 peers of the dual-stack socket show as ::ffff:a.b.c.d; actors compare the endpoint of an
// answer with the one they sent to, which was IPv4.
boost::asio::ip::udp::endpoint plainSender(const boost::asio::ip::udp::endpoint& sender) {
  // The port is kept. An IPv6 sender that converts to no IPv4 address falls through and is
  // returned unchanged.
  if (sender.address().is_v6()) {
    if (const auto v4 = IpConverter::convertToIpV4(sender.address()))
      return boost::asio::ip::udp::endpoint(*v4, sender.port());
  }
  return sender;
}
}  // namespace

// The socket is made on the pool without owning it: the channel alone owns the pool.
struct UDPChannel::Core : std::enable_shared_from_this<UDPChannel::Core> {
  Core(boost::asio::io_service& io, const boost::shared_ptr<AutomataList>& list,
       const boost::shared_ptr<NetworkMessageFactory>& f)
      : socket(std::make_shared<trelk::udp::socket>(io)), actorList(list), factory(f), buffer(RECEIVE_BUFFER_SIZE) {}

  // Under mutex.
  void startReceive();
  void received(const boost::system::error_code& ec, size_t bytes);

  const std::shared_ptr<trelk::udp::socket> socket;
  const boost::shared_ptr<AutomataList> actorList;
  const boost::shared_ptr<NetworkMessageFactory> factory;
  // Weak because the channel owns the core: a shared pointer here would form a cycle, and the
  // channel's destructor would never run.
  boost::weak_ptr<NetworkChannel> channel;  // set by create, before any operation starts

  std::mutex mutex;  // guards the flags and the start of every operation
  bool initialised = false;
  int initError = 0;
  // True from run until the loop ends through an error or a stop; it keeps run from starting a
  // second receive on the same buffer.
  bool receiving = false;
  bool stopped = false;
  uint16_t localPort = 0;
  // Only the one outstanding receive and its completion touch these.
  std::vector<unsigned char> buffer;
  boost::asio::ip::udp::endpoint sender;
};

void UDPChannel::Core::startReceive() {
  // The handler's copy keeps the buffer, the sender and the socket alive until the receive
  // completes, even if the channel is gone by then.
  const std::shared_ptr<Core> self = shared_from_this();
  socket->async_receive_from(boost::asio::buffer(buffer), sender,
                             [self](const boost::system::error_code& ec, size_t bytes) { self->received(ec, bytes); });
}

void UDPChannel::Core::received(const boost::system::error_code& ec, size_t bytes) {
  if (ec) {
    std::lock_guard<std::mutex> lock(mutex);
    // An error ends the loop, but clearing the flag lets a later run start it again unless the
    // channel has stopped.
    receiving = false;
    if (!stopped && ec != boost::asio::error::operation_aborted)
      TLOG_ERROR << "UDP channel receive failed, receiving ends: " << ec.message();
    return;
  }
  const boost::asio::ip::udp::endpoint from = plainSender(sender);
  trelk::LogUtil::logReceiver(localPort, from, buffer.data(), bytes);
  // Delivery runs without the mutex, since the factory is foreign code that may call back into
  // sendMessage, which locks it. It must also finish before the next receive starts, because that
  // receive overwrites the buffer and the sender.
  if (factory && actorList)
    trelk::net::deliverReceived(*factory, *actorList, buffer.data(), bytes, trelk::Endpoint(from, channel), kName);
  // The check and the restart share one lock. Otherwise stop could cancel between them, and the
  // new receive would start after the cancel.
  std::lock_guard<std::mutex> lock(mutex);
  if (stopped) {
    receiving = false;
    return;
  }
  startReceive();
}

boost::shared_ptr<UDPChannel> UDPChannel::create(const boost::shared_ptr<AutomataList>& actorList,
                                                 const boost::shared_ptr<NetworkMessageFactory>& factory) {
  boost::shared_ptr<UDPChannel> channel(new UDPChannel(actorList, factory));
  // Possible only now: a weak pointer needs the shared pointer that owns the channel, which does
  // not exist while the constructor runs.
  channel->core_->channel = channel;
  return channel;
}

UDPChannel::UDPChannel(const boost::shared_ptr<AutomataList>& actorList,
                       const boost::shared_ptr<NetworkMessageFactory>& factory)
    : pool_(trelk::TrelkIoService::createStarted(IO_SERVICE_NAME, 1)),
      core_(std::make_shared<Core>(*pool_, actorList, factory)) {}

UDPChannel::~UDPChannel() { close(); }

bool UDPChannel::initialise(int& err) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (!core_->initialised) {
    // Set before the attempt, so a failure is remembered as well and a later call returns the
    // stored error without opening again.
    core_->initialised = true;
    boost::system::error_code ec;
    core_->socket->open(ec);
    if (!ec) core_->socket->bind_port(0, ec);
    boost::asio::ip::udp::endpoint local;
    if (!ec) local = core_->socket->local_endpoint(ec);
    core_->initError = ec.value();
    if (ec) {
      TLOG_ERROR << "UDP channel could not open its socket: " << ec.message();
      boost::system::error_code ignored;
      core_->socket->close(ignored);
    } else {
      core_->localPort = local.port();
      TLOG_DEBUG << "UDP channel bound to " << local;
    }
  }
  err = core_->initError;
  return core_->initError == 0;
}

void UDPChannel::run() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (!core_->initialised || core_->initError != 0 || core_->stopped || core_->receiving) return;
  core_->receiving = true;
  core_->startReceive();
}

void UDPChannel::sendMessage(const trelk::Endpoint& endpoint, const boost::shared_ptr<Message>& message) {
  boost::shared_array<unsigned char> data;
  size_t size = 0;
  // Serialising comes before the lock, so a slow toBuffer does not hold up the receive loop or
  // stop.
  if (!trelk::net::serialiseForSending(message, kName, data, size)) return;
  const boost::asio::ip::udp::endpoint to = endpoint.endpointUdp();
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->stopped || !core_->initialised || core_->initError != 0) {
    TLOG_ERROR << "UDP channel is not running, datagram to " << to << " not sent";
    return;
  }
  trelk::LogUtil::logSender(core_->localPort, to, data.get(), size);
  // The completion holds the bytes and the socket until the send is over.
  const std::shared_ptr<Core> core = core_;
  core_->socket->async_send_to(boost::asio::buffer(data.get(), size), to,
                               [core, data, size, to](const boost::system::error_code& ec, size_t) {
                                 // A send that the channel's close cut short is no fault.
                                 if (ec && ec != trelk::udp::socket::stoppedError() &&
                                     ec != boost::asio::error::operation_aborted)
                                   TLOG_ERROR << "UDP channel could not send " << size << " bytes to " << to << ": "
                                              << ec.message();
                               });
}

void UDPChannel::stop() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (core_->stopped) return;
  core_->stopped = true;
  // The socket refuses further work before its pending operations are cancelled. The mutex is
  // still held, so neither sendMessage nor the receive loop can start an operation in between.
  core_->socket->stopSendRecv();
  boost::system::error_code ignored;
  core_->socket->cancel(ignored);
}

void UDPChannel::close() {
  stop();
  boost::system::error_code ignored;
  core_->socket->close(ignored);
  // Lets the aborted completions run, so no handler holds the core afterwards.
  pool_->stop();
}

boost::asio::ip::udp::endpoint UDPChannel::localEndpoint() const {
  // The error code overload avoids a throw on a socket that is not open; the caller gets the unset
  // endpoint instead.
  boost::system::error_code ec;
  const boost::asio::ip::udp::endpoint ep = core_->socket->local_endpoint(ec);
  if (ec) return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
  return ep;
}
