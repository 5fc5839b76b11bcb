#include "util/stun/stun_attribute.h"

#include <array>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "util/big_endian.h"
#include "util/stun/stun_message.h"

namespace trelk {
namespace stun {

namespace {
constexpr uint8_t kFamilyV4 = 1;
constexpr uint8_t kFamilyV6 = 2;
using Endpoint = boost::asio::ip::udp::endpoint;
}  // namespace

bool StunAttribute::encode(OBuffer& out) const {
  if (value.size() > kMaxValueSize) return false;
  // Padding counts from the buffer's start, which is the message's first byte.
  const size_t end = out.used() + 4 + value.size();
  const size_t padding = (4 - end % 4) % 4;
  if (out.free() < 4 + value.size() + padding) return false;
  out.iWrite(type);
  out.iWrite(static_cast<uint16_t>(value.size()));
  if (!out.write(value)) return false;  // fits: checked above
  for (size_t i = 0; i < padding; ++i) out.iWrite(uint8_t{0});
  return true;
}

bool StunAttribute::decode(const IBuffer& in) {
  if (in.free() < 4) return false;
  uint8_t* const begin = in.getPos();
  uint16_t t = 0, length = 0;
  in.iRead(t);
  in.iRead(length);
  std::vector<uint8_t> v;
  if (!in.read(v, length)) {
    (void)in.goBack(begin);
    return false;
  }
  type = t;
  value = std::move(v);
  return true;
}

StunAttribute StunAttributeChangeRequest::create(bool changePort, bool changeIp) {
  const uint8_t flags = static_cast<uint8_t>((changePort ? 0x02 : 0) | (changeIp ? 0x04 : 0));
  return StunAttribute{attr::CHANGE_REQUEST, {0, 0, 0, flags}};
}

boost::optional<Endpoint> StunAttributeAddress::parse(const StunAttribute& attribute) {
  IBuffer in(attribute.value);
  uint8_t ignored = 0, family = 0;
  uint16_t port = 0;
  if (!in.read(ignored) || !in.read(family) || !in.read(port)) return boost::none;
  if (family == kFamilyV4) {
    uint32_t address = 0;
    if (!in.read(address)) return boost::none;
    return Endpoint(boost::asio::ip::address_v4(address), port);
  }
  if (family == kFamilyV6) {
    boost::asio::ip::address_v6::bytes_type address{};
    if (!in.read(address.data(), address.size())) return boost::none;
    return Endpoint(boost::asio::ip::address_v6(address), port);
  }
  return boost::none;
}

boost::optional<Endpoint> StunAttributeXorAddress::parse(const StunAttribute& attribute,
                                                         const StunMessage& message) {
  std::array<uint8_t, 16> key{};
  storeBe32(key.data(), message.cookie);
  const auto& id = message.transactionId.bytes();
  std::copy(id.begin(), id.end(), key.begin() + 4);

  IBuffer in(attribute.value);
  uint8_t ignored = 0, family = 0;
  std::array<uint8_t, 2> portBytes{};
  if (!in.read(ignored) || !in.read(family) || !in.read(portBytes.data(), portBytes.size())) {
    return boost::none;
  }
  const uint16_t port = static_cast<uint16_t>(((portBytes[0] ^ key[0]) << 8) | (portBytes[1] ^ key[1]));
  if (family == kFamilyV4) {
    boost::asio::ip::address_v4::bytes_type address{};
    if (!in.read(address.data(), address.size())) return boost::none;
    for (size_t i = 0; i < address.size(); ++i) address[i] ^= key[i];
    return Endpoint(boost::asio::ip::address_v4(address), port);
  }
  if (family == kFamilyV6) {
    boost::asio::ip::address_v6::bytes_type address{};
    if (!in.read(address.data(), address.size())) return boost::none;
    for (size_t i = 0; i < address.size(); ++i) address[i] ^= key[i];
    return Endpoint(boost::asio::ip::address_v6(address), port);
  }
  return boost::none;
}

}  // namespace stun
}  // namespace trelk
