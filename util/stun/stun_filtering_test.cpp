#include "util/stun/stun_filtering_test.h"

#include <utility>

namespace trelk {
namespace stun {

using boost::asio::ip::udp;

StunFilteringTest::StunFilteringTest() : socket_(StunSocket::create()) {}

void StunFilteringTest::doTest(udp::endpoint server) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    server_ = server;
  }
  initRequests();
}

void StunFilteringTest::initRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto self = shared_from_this();
  changeAddressRequest_ = RetransmitableStunRequest::create(
      socket_, server_, StunMessageBindingRequest::create(false, true),
      [self](const boost::system::error_code& ec, boost::optional<StunAnswer> answer) {
        self->handleChangeAddressAnswer(ec, std::move(answer));
      },
      std::make_shared<DefaultRetransmissionPolicy>());
  changePortRequest_ = RetransmitableStunRequest::create(
      socket_, server_, StunMessageBindingRequest::create(true, false),
      [self](const boost::system::error_code& ec, boost::optional<StunAnswer> answer) {
        self->handleChangePortAnswer(ec, std::move(answer));
      },
      std::make_shared<DefaultRetransmissionPolicy>());
}

void StunFilteringTest::handleChangeAddressAnswer(const boost::system::error_code& ec, boost::optional<StunAnswer>) {
  std::lock_guard<std::mutex> lock(mutex_);
  (ec ? changeAddressFailed_ : changeAddressAnswered_) = true;
}

void StunFilteringTest::handleChangePortAnswer(const boost::system::error_code& ec, boost::optional<StunAnswer>) {
  std::lock_guard<std::mutex> lock(mutex_);
  (ec ? changePortFailed_ : changePortAnswered_) = true;
}

StunFilteringType StunFilteringTest::getFilteringType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (changeAddressAnswered_) return StunFilteringType::INDEPENDENT;
  if (changePortAnswered_) return StunFilteringType::ADDRESS_DEPENDENT;
  return StunFilteringType::PORT_DEPENDENT;
}

void StunFilteringTest::cancel() { socket_->cancel(); }

}  // namespace stun
}  // namespace trelk
