#include "util/trelkendpoint.h"

#include <ostream>

namespace trelk {

Endpoint::Endpoint() = default;

Endpoint::Endpoint(const boost::asio::ip::udp::endpoint& ep)
    : base_(std::make_unique<endpoint::Udp>(ep)) {}

Endpoint::Endpoint(const boost::asio::ip::udp::endpoint& ep,
                   boost::weak_ptr<NetworkChannel> channel)
    : base_(std::make_unique<endpoint::Udp>(ep, std::move(channel))) {}

Endpoint::Endpoint(boost::weak_ptr<WebsocketConnection> connection,
                   boost::weak_ptr<NetworkChannel> channel)
    : base_(std::make_unique<endpoint::Websocket>(std::move(connection), std::move(channel))) {}

Endpoint::Endpoint(const boost::asio::ip::tcp::endpoint& ep)
    : base_(std::make_unique<endpoint::Tcp>(ep)) {}

Endpoint::Endpoint(const Endpoint& other) : base_(other.copy()) {}

Endpoint::~Endpoint() = default;

Endpoint& Endpoint::operator=(const Endpoint& other) {
  if (base_ && other.base_ && base_->isEqual(*other.base_)) return *this;
  if (!base_ && !other.base_) return *this;
  // The clone is complete before the old variant is destroyed, so an exception from copying leaves
  // this endpoint as it was. An empty right side gives null and empties this one.
  base_ = other.copy();
  return *this;
}

bool Endpoint::operator==(const Endpoint& other) const {
  // Two empty endpoints are equal and an empty one differs from a filled one; past this line both
  // pointers are set.
  if (!base_ || !other.base_) return !base_ && !other.base_;
  return base_->isEqual(*other.base_);
}

bool Endpoint::operator<(const Endpoint& other) const { return toString() < other.toString(); }

std::unique_ptr<endpoint::Base> Endpoint::copy() const {
  return base_ ? base_->copy() : nullptr;
}

void Endpoint::setEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  if (base_) {
    base_->setUpdEndpoint(ep);
  } else {
    base_ = std::make_unique<endpoint::Udp>(ep);
  }
}

uint16_t Endpoint::port() const { return base_ ? base_->port() : 0; }

std::string Endpoint::toString() const { return base_ ? base_->toString() : std::string(); }

boost::shared_ptr<NetworkChannel> Endpoint::channel() const {
  return base_ ? base_->channel() : nullptr;
}

boost::asio::ip::udp::endpoint Endpoint::endpointUdp() const {
  return base_ ? base_->endpointUdp()
               : boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

boost::asio::ip::tcp::endpoint Endpoint::endpointTcp() const {
  return base_ ? base_->endpointTcp()
               : boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

boost::shared_ptr<WebsocketConnection> Endpoint::websocketConnection() const {
  return base_ ? base_->websocketConnection() : nullptr;
}

std::ostream& Endpoint::print(std::ostream& os, const Endpoint& e) {
  if (e.base_) e.base_->print(os);
  return os;
}

std::ostream& Endpoint::print_impl(std::ostream& os, const Endpoint& e) { return print(os, e); }

}  // namespace trelk
