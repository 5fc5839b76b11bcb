#pragma once
// trelk::Endpoint names where a packet came from or goes to: a UDP address (optionally tied to
// the channel that received it), a TCP address, or a websocket connection. A plain value: copies
// are deep and independent.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "util/trelkendpoint_impl.h"

namespace trelk {

class Endpoint {
 public:
  Endpoint();
  Endpoint(const boost::asio::ip::udp::endpoint& ep);
  Endpoint(const boost::asio::ip::udp::endpoint& ep, boost::weak_ptr<NetworkChannel> channel);
  Endpoint(boost::weak_ptr<WebsocketConnection> connection,
           boost::weak_ptr<NetworkChannel> channel);
  Endpoint(const boost::asio::ip::tcp::endpoint& ep);
  Endpoint(const Endpoint& other);
  virtual ~Endpoint();

  // An equal endpoint is left as it is: a UDP endpoint keeps its own channel even when the
  // other refers to another one.
  Endpoint& operator=(const Endpoint& other);
  bool operator==(const Endpoint& other) const;
  // Orders by the toString() texts, so that endpoints can key ordered containers.
  bool operator<(const Endpoint& other) const;

  // A clone of the variant for the caller, or null when empty.
  std::unique_ptr<endpoint::Base> copy() const;
  // An empty endpoint becomes a UDP endpoint without a channel; a UDP endpoint takes the new
  // address and port and keeps its channel; other kinds stay unchanged.
  void setEndpoint(const boost::asio::ip::udp::endpoint& ep);

  bool isEmpty() const { return !base_; }
  uint16_t port() const;
  std::string toString() const;
  boost::shared_ptr<NetworkChannel> channel() const;
  boost::asio::ip::udp::endpoint endpointUdp() const;
  boost::asio::ip::tcp::endpoint endpointTcp() const;
  boost::shared_ptr<WebsocketConnection> websocketConnection() const;
  // The variant, still owned by this endpoint, or null.
  endpoint::Base* base() const { return base_.get(); }

  // The variant's print; nothing for an empty endpoint.
  static std::ostream& print(std::ostream& os, const Endpoint& e);
  static std::ostream& print_impl(std::ostream& os, const Endpoint& e);

 private:
  std::unique_ptr<endpoint::Base> base_;
};

}  // namespace trelk
