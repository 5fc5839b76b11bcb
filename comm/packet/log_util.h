#pragma once
// The packet trace log: every transport writes one line per datagram or frame it sends or
// receives, built the same way everywhere:
//
//   <summary>, :<local port> ---> <remote>      (UDP, sent)
//   <summary>, :<local port> <--- <remote>      (UDP, received)
//   <summary>, <local> ---> <remote>            (TCP, sent; "<---" received)
//
// The summary is the packet's header line (PacketHdrPH, not brief), e.g.
// "(1.2.0) DATA Request[v2,#7], 18 bytes".
//
// With the traffic category (trffc) on for this code's log handle, the line is written at that
// category and followed by the whole packet's print; otherwise the UDP sender form with
// `important` writes at info level and everything else at trace level.
//
// The byte forms and the receiver form with a packet return at once unless trace is on: only
// then are bytes copied and decoded (without a crypto context, so CRYPTO bodies stay
// encrypted). Bytes that do not decode still get their line, with whatever fields could be read.
// The sender form with a packet always builds its line. Nothing here fails or takes a lock; it
// runs on the caller's thread.
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/log.h"  // the LogUtil namespace begins there (time stamps)
#include "util/trelk_buf_ph.h"

namespace trelk {

class Packet;

namespace LogUtil {

void logSender(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const Packet& packet,
               bool important);
void logSender(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data,
               size_t length);
void logReceiver(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const Packet& packet);
void logReceiver(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data,
                 size_t length);
void logSender(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
               const uint8_t* data, size_t length);
void logReceiver(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                 const uint8_t* data, size_t length);

}  // namespace LogUtil

// Makes the packet printer the printer of every TrelkBufPH and returns the printer before. The
// packet printer shows the holder's bytes as the packets they hold one after another, each
// decoded without a crypto context; bytes that make no packet are hex dumps of at most the
// holder's maximum size.
TrelkBufPH::Printer installPacketPrinter();

}  // namespace trelk
