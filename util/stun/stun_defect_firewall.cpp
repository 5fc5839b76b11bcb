#include "util/stun/stun_defect_firewall.h"

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_utils.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {

using boost::asio::ip::udp;

std::shared_ptr<StunDefectFirewall> StunDefectFirewall::create(std::shared_ptr<Clock> clock) {
  auto test = std::make_shared<StunDefectFirewall>(Key{}, std::move(clock));
  test->init();
  return test;
}

StunDefectFirewall::StunDefectFirewall(Key, std::shared_ptr<Clock> clock)
    : ioService_(TrelkIoServiceSingleton::instance()),
      clock_(clock ? std::move(clock) : realClock()),
      server_(unsetEndpoint()),
      changedAddress_(unsetEndpoint()),
      firstMapped_(unsetEndpoint()),
      thirdMapped_(unsetEndpoint()),
      timer_(clock_->makeTimer()) {}

void StunDefectFirewall::init() { socket_ = StunSocket::create(); }

void StunDefectFirewall::doTest(udp::endpoint server, Callback callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
    server_ = server;
  }
  sendFirstPacket();
}

void StunDefectFirewall::sendFirstPacket() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_) return;
  firstRequestTime_.first = clock_->now();
  RetransmitableStunRequest::create(
      socket_, server_, StunMessageBindingRequest::create(false, false),
      [self = shared_from_this()](const boost::system::error_code& ec,
                                  boost::optional<StunAnswer> answer) {
        self->firstPacketReceived(ec, std::move(answer));
      },
      std::make_shared<DefaultRetransmissionPolicy>(), clock_);
}

void StunDefectFirewall::firstPacketReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer) {
  if (ec) {
    TLOG_ERROR << "could not get response from stunserver.";
    cancel();
    return;
  }
  if (answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto mapped = StunUtils::getMappedAddress(answer->second)) firstMapped_ = *mapped;
    if (auto changed = StunUtils::getChangedAddress(answer->second)) changedAddress_ = *changed;
  }
  sendSecondPacket();
}

void StunDefectFirewall::sendSecondPacket() {
  std::lock_guard<std::mutex> lock(mutex_);
  firstRequestTime_.second = clock_->now();
  if (done_) return;
  // Only makes the server answer from elsewhere; whatever comes back is not looked at.
  RetransmitableStunRequest::create(
      socket_, server_, StunMessageBindingRequest::create(true, true),
      [](const boost::system::error_code&, boost::optional<StunAnswer>) {},
      std::make_shared<FastRetransmissionPolicy>(), clock_);
  const auto first =
      std::chrono::duration_cast<std::chrono::milliseconds>(firstRequestTime_.second - firstRequestTime_.first);
  timer_->expireAfter(first.count() > 0 ? 2 * first : std::chrono::milliseconds(0));
  timer_->wait([self = shared_from_this()]() { self->sendThirdPacket(); });
}

void StunDefectFirewall::sendThirdPacket() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_) return;
  RetransmitableStunRequest::create(
      socket_, changedAddress_, StunMessageBindingRequest::create(false, false),
      [self = shared_from_this()](const boost::system::error_code& ec,
                                  boost::optional<StunAnswer> answer) {
        self->thirdPacketReceived(ec, std::move(answer));
      },
      std::make_shared<DefaultRetransmissionPolicy>(), clock_);
}

void StunDefectFirewall::thirdPacketReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer) {
  if (ec) {
    TLOG_ERROR << "Could not get a response from the stunserver.";
  } else if (answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto mapped = StunUtils::getMappedAddress(answer->second)) thirdMapped_ = *mapped;
  }
  cancel();
}

void StunDefectFirewall::cancel() {
  if (socket_) socket_->cancel();
  std::lock_guard<std::mutex> lock(mutex_);
  timer_->cancel();
  if (callback_) {
    done_ = true;
    boost::asio::post(ioService_, [callback = std::move(callback_)] {
      callback(boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    });
    callback_ = nullptr;
  }
}

boost::optional<bool> StunDefectFirewall::isDefectFirewall(bool symNat) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (isUnset(firstMapped_) || isUnset(thirdMapped_) || symNat) return boost::none;
  return firstMapped_ != thirdMapped_;
}

}  // namespace stun
}  // namespace trelk
