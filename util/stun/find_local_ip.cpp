#include "util/stun/find_local_ip.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/stun/keep_alive_object.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {

using boost::asio::ip::udp;

std::shared_ptr<FindLocalIp> FindLocalIp::create(std::shared_ptr<Clock> clock) {
  return std::make_shared<FindLocalIp>(Key{}, std::move(clock));
}

FindLocalIp::FindLocalIp(Key, std::shared_ptr<Clock> clock)
    : socket_(TrelkIoServiceSingleton::instance()),
      timer_((clock ? clock : realClock())->makeTimer()),
      localAddress_(boost::asio::ip::address_v4::any()) {}

void FindLocalIp::asyncGetLocalIp(udp::endpoint remote, Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
  init(remote);
}

void FindLocalIp::init(udp::endpoint remote) {
  remote_ = remote;
  boost::system::error_code ec;
  if (!socket_.is_open()) socket_.open(remote.protocol(), ec);
  if (ec) {
    // Reported like a failed connect, through the io service.
    boost::asio::post(socket_.get_executor(), [self = shared_from_this(), ec] { self->connected(ec); });
    return;
  }
  socket_.async_connect(remote, [self = shared_from_this()](const boost::system::error_code& e) { self->connected(e); });
}

void FindLocalIp::connected(const boost::system::error_code& ec) {
  checkLocalIp();
  if (!ec) {
    sendPacket();
  } else {
    ended(trelkError(TrelkErrc::kCanceled));
  }
}

void FindLocalIp::checkLocalIp() {
  boost::asio::ip::address found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    boost::system::error_code ec;
    const udp::endpoint local = socket_.local_endpoint(ec);
    if (ec) return;
    found = local.address();
    if (found.is_v4() && found.to_v4() == boost::asio::ip::address_v4::any()) return;
    localAddress_ = found;
  }
  TLOG_TRACE << "Found local ip address " << found;
  ended(trelkError(TrelkErrc::kSuccess));
}

void FindLocalIp::sendPacket() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || sendCount_ >= kMaxSends) {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ended(trelkError(TrelkErrc::kCanceled)); });
    return;
  }
  socket_.async_send(boost::asio::buffer(sendBuffer_, 0),
                     [self = shared_from_this()](const boost::system::error_code&, size_t) { self->packetSent(); });
}

void FindLocalIp::packetSent() {
  checkLocalIp();
  const int sent = ++sendCount_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || sent >= kMaxSends) {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->ended(trelkError(TrelkErrc::kCanceled)); });
    return;
  }
  timer_->expireAfter(std::chrono::milliseconds(sent * 50));
  timer_->wait([self = shared_from_this()]() { self->timeout(); });
}

// A cancelled pause never comes here: only ended() cancels, and that has reported already.
void FindLocalIp::timeout() {
  checkLocalIp();
  sendPacket();
}

void FindLocalIp::ended(const boost::system::error_code& ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  ended_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_->cancel();
  if (callback_) {
    boost::asio::post(TrelkIoServiceSingleton::instance(),
                      [callback = std::move(callback_), ec, address = localAddress_] { callback(ec, address); });
    callback_ = nullptr;
  }
}

void FindLocalIp::cancel() { ended(trelkError(TrelkErrc::kCanceled)); }

boost::asio::ip::address FindLocalIp::getLocalIpBlocking(udp::endpoint remote) {
  boost::asio::io_service& io = TrelkIoServiceSingleton::instance();
  if (io.get_executor().running_in_this_thread()) {
    TLOG_ERROR << "getLocalIpBlocking called on a worker of the shared io service";
    return boost::asio::ip::address_v4::any();
  }
  auto result = std::make_shared<boost::asio::ip::address>(boost::asio::ip::address_v4::any());
  {
    KeepAliveObject guard;
    create()->asyncGetLocalIp(remote, [result, keep = guard.copy()](const boost::system::error_code&,
                                                                    boost::asio::ip::address address) {
      *result = address;
    });
  }  // waits until the handler has run and been destroyed
  return *result;
}

}  // namespace trelk
