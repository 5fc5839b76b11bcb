#pragma once
// The variants behind trelk::Endpoint: a UDP address (with the channel that received it), a TCP
// address, or a websocket connection with its channel. Channels and connections are held
// weakly: an endpoint never keeps them alive and calls nothing on them.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "util/network_channel_fwd.h"
#include "util/websocket_connection_fwd.h"

namespace trelk {
namespace endpoint {

class Base {
 public:
  virtual ~Base() = default;
  virtual boost::asio::ip::udp::endpoint endpointUdp() const = 0;
  virtual boost::asio::ip::tcp::endpoint endpointTcp() const = 0;
  virtual int endpointWs() const { return 0; }
  virtual boost::shared_ptr<WebsocketConnection> websocketConnection() const { return {}; }
  virtual uint16_t port() const = 0;
  virtual std::string toString() const = 0;
  // The channel, or null when none was given or it is gone.
  virtual boost::shared_ptr<NetworkChannel> channel() const { return {}; }
  virtual bool isEqual(const Base& /*other*/) const { return false; }
  virtual std::unique_ptr<Base> copy() const = 0;
  // Takes a new address and port; only the UDP variant has one to replace.
  virtual void setUpdEndpoint(const boost::asio::ip::udp::endpoint& /*ep*/) {}
  virtual std::ostream& print(std::ostream& os) const = 0;

  bool isSameClass(const Base& other) const;

 protected:
  Base() = default;
  Base(const Base&) = default;
  Base& operator=(const Base&) = default;
};

class Udp : public Base {
 public:
  explicit Udp(const boost::asio::ip::udp::endpoint& ep,
               boost::weak_ptr<NetworkChannel> channel = {})
      : endpoint_(ep), channel_(std::move(channel)) {}

  boost::asio::ip::udp::endpoint endpointUdp() const override { return endpoint_; }
  boost::asio::ip::tcp::endpoint endpointTcp() const override;
  uint16_t port() const override { return endpoint_.port(); }
  std::string toString() const override;
  boost::shared_ptr<NetworkChannel> channel() const override { return channel_.lock(); }
  // Same address and port; the channels are not compared.
  bool isEqual(const Base& other) const override;
  std::unique_ptr<Base> copy() const override;
  void setUpdEndpoint(const boost::asio::ip::udp::endpoint& ep) override { endpoint_ = ep; }
  std::ostream& print(std::ostream& os) const override;

 private:
  boost::asio::ip::udp::endpoint endpoint_;
  boost::weak_ptr<NetworkChannel> channel_;
};

class Tcp : public Base {
 public:
  explicit Tcp(const boost::asio::ip::tcp::endpoint& ep) : endpoint_(ep) {}

  boost::asio::ip::udp::endpoint endpointUdp() const override;
  boost::asio::ip::tcp::endpoint endpointTcp() const override { return endpoint_; }
  uint16_t port() const override { return endpoint_.port(); }
  std::string toString() const override;
  bool isEqual(const Base& other) const override;
  std::unique_ptr<Base> copy() const override;
  std::ostream& print(std::ostream& os) const override;

 private:
  boost::asio::ip::tcp::endpoint endpoint_;
};

class Websocket : public Base {
 public:
  Websocket(boost::weak_ptr<WebsocketConnection> connection,
            boost::weak_ptr<NetworkChannel> channel)
      : connection_(std::move(connection)), channel_(std::move(channel)) {}

  boost::asio::ip::udp::endpoint endpointUdp() const override;
  boost::asio::ip::tcp::endpoint endpointTcp() const override;
  boost::shared_ptr<WebsocketConnection> websocketConnection() const override {
    return connection_.lock();
  }
  uint16_t port() const override { return 0; }
  std::string toString() const override { return {}; }
  boost::shared_ptr<NetworkChannel> channel() const override { return channel_.lock(); }
  // Same connection and same channel by identity; two references that are both gone (or both
  // empty) count as the same.
  bool isEqual(const Base& other) const override;
  std::unique_ptr<Base> copy() const override;
  std::ostream& print(std::ostream& os) const override;
  virtual std::string address() const { return {}; }

 private:
  boost::weak_ptr<WebsocketConnection> connection_;
  boost::weak_ptr<NetworkChannel> channel_;
};

}  // namespace endpoint
}  // namespace trelk
