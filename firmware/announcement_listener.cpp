#include "firmware/announcement_listener.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

TRELK_LOG_REGISTER(INSTALLER)

AnnouncementListener::AnnouncementListener(boost::asio::io_service& io,
                                           boost::system::error_code& ec)
    : socket_(io) {
  socket_.open(boost::asio::ip::udp::v4(), ec);
  if (!ec)
    socket_.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), kPort), ec);
  if (!ec) socket_.non_blocking(true, ec);
  // Never a half-made socket that a read would block on.
  boost::system::error_code ignored;
  if (ec) socket_.close(ignored);
}

AnnouncementListener::~AnnouncementListener() {
  boost::system::error_code ec;
  socket_.close(ec);
}

bool AnnouncementListener::getAnnouncement(boost::asio::ip::udp::endpoint& sender,
                                           const std::string& prefix) {
  uint8_t datagram[kDatagramSize];
  for (;;) {
    // The socket does not block: "nothing waiting" is the read's would_block (a zero-length
    // datagram, which the byte count would miss, is still an announcement).
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = socket_.receive_from(boost::asio::buffer(datagram), from, 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return false;
    if (ec) {
      TLOG_WARN << "Reading an announcement failed: " << ec.message();
      return false;
    }
    if (prefix.empty() ||
        (n >= prefix.size() && std::memcmp(datagram, prefix.data(), prefix.size()) == 0)) {
      sender = from;
      return true;
    }
  }
}
