#include "firmware/device_match.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace firmware {

namespace {

constexpr unsigned kArpComplete = 0x2;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parseMac(const std::string& text, Mac& mac) {
  if (text.size() != 17) return false;
  const char separator = text[2];
  if (separator != ':' && separator != '-') return false;
  Mac out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != separator) return false;
    const int high = hexDigit(text[at]);
    const int low = hexDigit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  mac = out;
  return true;
}

bool findNeighbour(const std::string& arpTable, const boost::asio::ip::address_v4& address,
                   Mac& mac) {
  std::istringstream lines(arpTable);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string ip, type, flags, hw;
    if (!(fields >> ip >> type >> flags >> hw)) continue;
    boost::system::error_code ec;
    const auto entry = boost::asio::ip::make_address_v4(ip, ec);
    if (ec || entry != address) continue;
    unsigned long flagBits = 0;
    try {
      flagBits = std::stoul(flags, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if ((flagBits & kArpComplete) != 0 && parseMac(hw, mac)) return true;
  }
  return false;
}

bool kernelNeighbour(const boost::asio::ip::address_v4& address, Mac& mac) {
  std::ifstream in("/proc/net/arp");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return findNeighbour(text.str(), address, mac);
}

bool DeviceMatch::parse(const std::string& name) {
  Mac mac{};
  if (parseMac(name, mac)) {
    byMac_ = true;
    mac_ = mac;
    return true;
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(name, ec);
  if (ec || address.is_unspecified()) return false;
  byMac_ = false;
  address_ = address;
  return true;
}

bool DeviceMatch::matches(const boost::asio::ip::address_v4& sender,
                          const NeighbourLookup& neighbours) const {
  if (!byMac_) return sender == address_;
  Mac mac{};
  return neighbours && neighbours(sender, mac) && mac == mac_;
}

std::ostream& operator<<(std::ostream& out, const DeviceMatch& match) {
  if (!match.byMac_) return out << match.address_;
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", match.mac_[0], match.mac_[1],
                match.mac_[2], match.mac_[3], match.mac_[4], match.mac_[5]);
  return out << text;
}

}  // namespace firmware
