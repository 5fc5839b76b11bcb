#pragma once
// The device a LAN firmware update is for, as the firmware command names it: its IPv4 address
// ("192.168.1.20") or its MAC address (six hex pairs separated by ':' or '-'). Only that device's
// announcement starts the transfer: any LAN host can send a datagram to UDP 22022, and a forged
// source would send the image to a third host.
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace firmware {

using Mac = std::array<uint8_t, 6>;

// The MAC the neighbour table holds for `address`; false when it holds none (or no complete one).
using NeighbourLookup = std::function<bool(const boost::asio::ip::address_v4& address, Mac& mac)>;

class DeviceMatch {
 public:
  // False when `name` is neither an IPv4 address nor a MAC address (the match is then unusable).
  [[nodiscard]] bool parse(const std::string& name);
  // The announcement's sender is the named device: its address, or the address the neighbour
  // table maps to the named MAC.
  bool matches(const boost::asio::ip::address_v4& sender, const NeighbourLookup& neighbours) const;
  friend std::ostream& operator<<(std::ostream& out, const DeviceMatch& match);

 private:
  bool byMac_ = false;
  boost::asio::ip::address_v4 address_;
  Mac mac_{};
};

// Six hex pairs separated by ':' or '-' (either case).
[[nodiscard]] bool parseMac(const std::string& text, Mac& mac);
// The entry for `address` in the text of /proc/net/arp: one header line, then "IP address, HW
// type, Flags, HW address, Mask, Device" per line; only complete entries (flag 0x2) count.
[[nodiscard]] bool findNeighbour(const std::string& arpTable,
                                 const boost::asio::ip::address_v4& address, Mac& mac);
// findNeighbour on the kernel's table, read at the moment of the lookup.
bool kernelNeighbour(const boost::asio::ip::address_v4& address, Mac& mac);

}  // namespace firmware
