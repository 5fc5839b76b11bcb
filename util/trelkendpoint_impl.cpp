#include "util/trelkendpoint_impl.h"

#include <ostream>
#include <typeinfo>

namespace trelk {
namespace endpoint {

namespace {

// The socket library's endpoint text: "a.b.c.d:port", or "[v6]:port".
std::string endpointText(const boost::asio::ip::address& address, uint16_t port) {
  std::string text;
  // The brackets keep the colons of an IPv6 address apart from the one before the port: ::1 with
  // port 80 becomes [::1]:80.
  if (address.is_v6()) {
    text = "[" + address.to_string() + "]";
  } else {
    text = address.to_string();
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

}  // namespace

// Compares the dynamic types exactly: an object of a class derived from Udp would not match a
// plain Udp.
bool Base::isSameClass(const Base& other) const { return typeid(*this) == typeid(other); }

boost::asio::ip::tcp::endpoint Udp::endpointTcp() const {
  return boost::asio::ip::tcp::endpoint(endpoint_.address(), endpoint_.port());
}

std::string Udp::toString() const { return endpointText(endpoint_.address(), endpoint_.port()); }

bool Udp::isEqual(const Base& other) const {
  // Address equality covers the family, the bytes and an IPv6 scope identifier.
  return isSameClass(other) && static_cast<const Udp&>(other).endpoint_ == endpoint_;
}

std::unique_ptr<Base> Udp::copy() const { return std::make_unique<Udp>(endpoint_, channel_); }

std::ostream& Udp::print(std::ostream& os) const { return os << "Udp:" << toString(); }

boost::asio::ip::udp::endpoint Tcp::endpointUdp() const {
  return boost::asio::ip::udp::endpoint(endpoint_.address(), endpoint_.port());
}

std::string Tcp::toString() const { return endpointText(endpoint_.address(), endpoint_.port()); }

bool Tcp::isEqual(const Base& other) const {
  // The && ends the test before the cast when the classes differ, so a UDP endpoint with the same
  // address and port is unequal.
  return isSameClass(other) && static_cast<const Tcp&>(other).endpoint_ == endpoint_;
}

std::unique_ptr<Base> Tcp::copy() const { return std::make_unique<Tcp>(endpoint_); }

std::ostream& Tcp::print(std::ostream& os) const { return os << "Tcp:" << toString(); }

boost::asio::ip::udp::endpoint Websocket::endpointUdp() const {
  return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

boost::asio::ip::tcp::endpoint Websocket::endpointTcp() const {
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

bool Websocket::isEqual(const Base& other) const {
  if (!isSameClass(other)) return false;
  const Websocket& o = static_cast<const Websocket&>(other);
  // The temporary shared pointers from lock() last until the whole expression ends, so neither
  // object can go while its address is being compared.
  return connection_.lock().get() == o.connection_.lock().get() &&
         channel_.lock().get() == o.channel_.lock().get();
}

std::unique_ptr<Base> Websocket::copy() const {
  return std::make_unique<Websocket>(connection_, channel_);
}

std::ostream& Websocket::print(std::ostream& os) const { return os << "websocket: "; }

}  // namespace endpoint
}  // namespace trelk
