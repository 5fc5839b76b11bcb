// Covers firmware/announcement_listener.cpp in a network namespace of its own (port 22022 is the
// test's): a look that never blocks, any datagram as the announcement, and the prefix search.
#include <gtest/gtest.h>

#include <chrono>

#include "firmware/announcement_listener.h"
#include "firmware_rig.h"
#include "support/network_namespace.h"

namespace trelk {
namespace test {
namespace {

void sendFrom(boost::asio::ip::udp::socket& s, const std::string& text) {
  s.send_to(boost::asio::buffer(text.data(), text.size()),
            boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                           AnnouncementListener::kPort));
}

TEST(AnnouncementListenerTest, AnyDatagramAnnouncesItsSenderAndAnEmptySocketDoesNotBlock) {
  runInNetworkNamespace({}, [] {
    boost::asio::io_service io;
    boost::system::error_code ec;
    AnnouncementListener listener(io, ec);
    ASSERT_FALSE(ec) << ec.message();
    boost::asio::ip::udp::endpoint sender;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener.getAnnouncement(sender));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    boost::asio::ip::udp::socket device(
        io,
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::from_string("127.0.0.2"), 0));
    for (const std::string& text :
         {std::string(""), std::string("\xFF\x00 anything", 11), std::string(1400, 'a')}) {
      sendFrom(device, text);
      ASSERT_TRUE(waitUntil([&] { return listener.getAnnouncement(sender); }, 5000)) << text.size();
      EXPECT_EQ(sender, device.local_endpoint());
    }
    // A second listener cannot have the port: it says so and throws nothing.
    boost::system::error_code taken;
    AnnouncementListener second(io, taken);
    EXPECT_EQ(taken, boost::asio::error::address_in_use);
    EXPECT_FALSE(second.getAnnouncement(sender));
  });
}

TEST(AnnouncementListenerTest, APrefixSkipsWhatDoesNotBeginWithIt) {
  runInNetworkNamespace({}, [] {
    boost::asio::io_service io;
    boost::system::error_code ec;
    AnnouncementListener listener(io, ec);
    ASSERT_FALSE(ec) << ec.message();
    boost::asio::ip::udp::socket device(
        io,
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::from_string("127.0.0.2"), 0));
    for (const char* text : {"HEL", "other", "HELLO device 1"}) sendFrom(device, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    boost::asio::ip::udp::endpoint sender;
    EXPECT_TRUE(listener.getAnnouncement(sender, "HELLO"));
    EXPECT_EQ(sender, device.local_endpoint());
    // Read and passed over: nothing is left.
    EXPECT_FALSE(listener.getAnnouncement(sender));
    sendFrom(device, "other");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(listener.getAnnouncement(sender, "HELLO"));
    EXPECT_FALSE(listener.getAnnouncement(sender));
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk
