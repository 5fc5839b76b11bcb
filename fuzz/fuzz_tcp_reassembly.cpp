// Any byte stream from a relay gateway, cut into packets by the TCP packet connection over a
// loopback socket: every packet handed out is whole by its own length field, the packets are the
// stream's bytes in order, and a length below the header's size ends the stream for good.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/configuration_access.h"
#include "comm/fallback/packet_connection_tcp.h"

using boost::asio::ip::tcp;

// The relay code reads configuration keys; their defaults serve.
const bool located = (trelk::test::ConfigurationAccess::markLocated(), true);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_service io;
  static tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const std::vector<uint8_t> stream(data, data + size);

  io.restart();
  trelk::PacketConnectionTCP connection(io);
  tcp::socket peer(io);
  bool connected = false, accepted = false;
  connection.asyncConnect(acceptor.local_endpoint(),
                          [&](const boost::system::error_code& e) { connected = !e; });
  acceptor.async_accept(peer, [&](const boost::system::error_code& e) { accepted = !e; });
  io.run();
  if (!connected || !accepted) return 0;
  boost::asio::write(peer, boost::asio::buffer(stream));
  peer.shutdown(tcp::socket::shutdown_send);

  size_t consumed = 0;
  bool lost = false;
  std::vector<uint8_t> into(trelk::PacketConnectionTCP::BUFFER_SIZE);
  for (int i = 0; i < 70000; ++i) {
    boost::system::error_code error;
    size_t count = 0;
    bool done = false;
    io.restart();
    connection.asyncRecvPacket(boost::asio::buffer(into), [&](const boost::system::error_code& e, size_t n) {
      error = e;
      count = n;
      done = true;
    });
    io.run();
    if (!done) __builtin_trap();
    if (lost && error.value() != 3) __builtin_trap();
    if (error) {
      if (error.value() == 3) lost = true;
      if (error.value() != 3) break;
      if (i > 2 && lost) break;
      continue;
    }
    if (count < 16 || consumed + count > stream.size()) __builtin_trap();
    if (((size_t(into[14]) << 8) | into[15]) != count) __builtin_trap();
    if (std::memcmp(into.data(), stream.data() + consumed, count) != 0) __builtin_trap();
    consumed += count;
  }
  connection.close();
  io.restart();
  io.run();
  return 0;
}
