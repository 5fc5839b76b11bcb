#pragma once
// The packet trace log: every transport writes one line per datagram or frame it sends or
// receives, built the same way everywhere:
//
//   <summary>, :<local port> ---> <remote>      (UDP, sent)
//   <summary>, :<local port> <--- <remote>      (UDP, received)
//   <summary>, <local> ---> <remote>            (TCP, sent; "<---" received)
//
// The summary is the packet header's: TSI, type name, "Request" or "Response", version,
// sequence and retransmission count in brackets, and the total length, e.g.
// "(1.2.0) DATA Request[v2,#7], 18 bytes".
//
// The byte forms return at once unless trace is on for this code's log handle; only then are the
// bytes decoded. With the traffic category (trffc) on, the line is written at that category and
// followed by the decoded packet; otherwise at trace level. Bytes that do not decode still get
// their line, with whatever fields could be read. Nothing here fails, keeps state or takes a
// lock of its own; it runs on the caller's thread.
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/log.h"  // the LogUtil namespace begins there (time stamps)

namespace trelk {
namespace LogUtil {

void logSender(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data, size_t length);
void logReceiver(uint16_t localPort, const boost::asio::ip::udp::endpoint& remote, const uint8_t* data,
                 size_t length);
void logSender(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
               const uint8_t* data, size_t length);
void logReceiver(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                 const uint8_t* data, size_t length);

}  // namespace LogUtil
}  // namespace trelk
