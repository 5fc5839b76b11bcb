#pragma once
// The actor framework's UDP channel: one dual-stack (else IPv4) UDP socket on an ephemeral port
// with its own one-worker pool "udpchannel". run keeps one receive outstanding; every datagram
// goes through the message factory with an endpoint of its sender and this channel, and a
// non-empty message goes to the actor list. sendMessage sends a SerializableMessage as one
// datagram.
//
// Life: create → initialise → run → stop → close; the destructor closes. Handlers hold the
// socket and the receive buffer, never the channel, so the channel and its pool are never freed
// on the pool's own worker; close ends the pending operations and waits for their completions.
#include <cstddef>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/network_channel.h"
#include "framework/network_message_factory.h"
#include "util/trelk_io_service.h"

class AutomataList;

class UDPChannel : public NetworkChannel {
 public:
  static constexpr const char* IO_SERVICE_NAME = "udpchannel";
  static constexpr size_t RECEIVE_BUFFER_SIZE = 65536;

  static boost::shared_ptr<UDPChannel> create(const boost::shared_ptr<AutomataList>& actorList,
                                              const boost::shared_ptr<NetworkMessageFactory>& factory);
  ~UDPChannel() override;
  UDPChannel(const UDPChannel&) = delete;
  UDPChannel& operator=(const UDPChannel&) = delete;

  // Opens the socket and binds it to an ephemeral port. False, with the socket's error value in
  // `err`, when either fails; 0 in `err` on success. A later call repeats the first one's result.
  bool initialise(int& err);
  // Starts the receive loop; does nothing before a successful initialise, once stopped, or
  // while the loop runs.
  void run() override;
  // Ends the receive loop and every later send; the socket stays open until close.
  void stop() override;
  // Stops, closes the socket and waits for the pool's workers to finish what is pending; from a
  // thread outside that pool (the application's stop and actors are).
  void close() override;
  // Sends the message's toBuffer bytes as one datagram to endpoint.endpointUdp(). A message that
  // is not serialisable, or has no bytes, gives an error line and sends nothing; so does a
  // stopped channel.
  void sendMessage(const trelk::Endpoint& endpoint, const boost::shared_ptr<Message>& message) override;

  // The bound address and port; unset (any address, port 0) before initialise.
  boost::asio::ip::udp::endpoint localEndpoint() const;

 private:
  UDPChannel(const boost::shared_ptr<AutomataList>& actorList, const boost::shared_ptr<NetworkMessageFactory>& factory);

  // The socket, the receive buffer and the flags: what handlers may hold.
  struct Core;

  const std::shared_ptr<trelk::TrelkIoService> pool_;  // declared first: outlives the core
  const std::shared_ptr<Core> core_;
};
