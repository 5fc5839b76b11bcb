#pragma once
// The message factory of the client peer's UDP and websocket channels. Only the answers of the
// connect handshake are wanted: CP_REQ_SP and CP_CONN_SP answers become messages for the remote
// connect actor of their connect id, a device's U_CONNECT a raw-bytes message; every other
// datagram is dropped without a log line. Whether an answer belongs to the handshake in progress
// is for that actor to decide: neither the response flag nor the payloads are looked at here.
#include <cstddef>

#include <boost/shared_ptr.hpp>

#include "framework/network_message_factory.h"

class ClientPeerFacadeMessageFactory : public NetworkMessageFactory {
 public:
  // The shortest datagram that can carry a handshake answer's header.
  static constexpr size_t MIN_DATAGRAM = 24;

  ~ClientPeerFacadeMessageFactory() override;

  // Empty for a datagram shorter than MIN_DATAGRAM, one whose header does not decode, and one of
  // any type but CP_REQ_SP, CP_CONN_SP and U_CONNECT. Stateless: safe from any thread.
  boost::shared_ptr<Message> createMessage(const unsigned char* bytes, size_t length, trelk::Endpoint sender) override;
};
