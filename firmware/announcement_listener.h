#pragma once
// Listens for the announcement a device sends when it is ready for new firmware: any datagram on
// UDP 0.0.0.0:22022. Its content is not examined (devices send no fixed form); the updater takes
// it only from the device the update is for.
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

class AnnouncementListener {
 public:
  static constexpr unsigned short kPort = 22022;
  static constexpr size_t kDatagramSize = 1500;

  // Opens and binds the socket; `ec` says why when the port cannot be had (the listener then
  // hears nothing).
  AnnouncementListener(boost::asio::io_service& io, boost::system::error_code& ec);
  ~AnnouncementListener();
  AnnouncementListener(const AnnouncementListener&) = delete;
  AnnouncementListener& operator=(const AnnouncementListener&) = delete;

  // Never blocks. Without a prefix: reads one waiting datagram and names its sender; false when
  // none waits or the read failed. With one: reads datagram after datagram while any wait and
  // takes the first that begins with it (compared over the datagram's length).
  [[nodiscard]] bool getAnnouncement(boost::asio::ip::udp::endpoint& sender,
                                     const std::string& prefix = "");

  int nativeHandle() { return socket_.native_handle(); }

 private:
  boost::asio::ip::udp::socket socket_;
};
