// A datagram read as an answer to a LAN search for "dev1" and to one for every device. Checks
// that the two agree, that an accepted answer says what its bytes say, and that a peer written
// back into an answer reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/discovery/discovery_wire.h"

namespace {

using boost::asio::ip::udp;
using trelk::LocalDiscoveredPeer;
using trelk::discovery::AnswerVerdict;

const udp::endpoint kSender(boost::asio::ip::make_address("198.18.0.1"), 5570);
const boost::asio::ip::address kLocal = boost::asio::ip::make_address("198.18.0.2");

AnswerVerdict read(const std::vector<uint8_t>& bytes, const std::string& searched, LocalDiscoveredPeer& peer) {
  std::string deviceId;
  return trelk::discovery::readAnswer(bytes.data(), bytes.size(), kSender, kLocal, searched, peer, deviceId);
}

bool samePeer(const LocalDiscoveredPeer& a, const LocalDiscoveredPeer& b) {
  return a.id == b.id && a.type == b.type && a.endpoint == b.endpoint && a.localAddress == b.localAddress &&
         static_cast<const std::map<uint8_t, std::string>&>(a.info) ==
             static_cast<const std::map<uint8_t, std::string>&>(b.info);
}

// The answer that announces `peer` at its endpoint, info entries in key order.
std::vector<uint8_t> answerOf(const LocalDiscoveredPeer& peer) {
  std::vector<uint8_t> out = {0x00, 0x80, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto address = peer.endpoint.address().to_v4().to_bytes();
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(static_cast<uint8_t>(peer.endpoint.port() >> 8));
  out.push_back(static_cast<uint8_t>(peer.endpoint.port()));
  out.push_back(peer.type);
  out.insert(out.end(), peer.id.begin(), peer.id.end());
  out.push_back(0);
  for (const auto& entry : peer.info) {
    out.push_back(entry.first);
    out.insert(out.end(), entry.second.begin(), entry.second.end());
    out.push_back(0);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that a read past the datagram is an overflow of its own allocation.
  const std::vector<uint8_t> bytes(data, data + size);
  LocalDiscoveredPeer one, all;
  const AnswerVerdict forOne = read(bytes, "dev1", one);
  const AnswerVerdict forAll = read(bytes, trelk::discovery::kAllDevices, all);

  if (forAll == AnswerVerdict::kOtherDevice) __builtin_trap();
  if (forOne == AnswerVerdict::kAccepted) {
    if (forAll != AnswerVerdict::kAccepted || !samePeer(one, all) || one.id != "dev1") __builtin_trap();
  } else if (forOne != AnswerVerdict::kOtherDevice && forOne != forAll) {
    __builtin_trap();  // only the id check may tell the two searches apart
  }
  if (forAll != AnswerVerdict::kAccepted) return 0;

  if (size < trelk::discovery::kMinAnswerSize || bytes[1] != 0x80 || bytes[3] != 0x01) __builtin_trap();
  const bool addressZero = std::all_of(bytes.begin() + 12, bytes.begin() + 16, [](uint8_t b) { return b == 0; });
  const udp::endpoint announced(
      boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]}),
      static_cast<uint16_t>(bytes[16] << 8 | bytes[17]));
  if (all.endpoint != (addressZero ? kSender : announced)) __builtin_trap();
  if (all.type != bytes[18] || all.localAddress != kLocal) __builtin_trap();
  if (all.id.find('\0') != std::string::npos) __builtin_trap();

  // Written back with the endpoint as its address, it reads the same (unless the endpoint's
  // address is 0.0.0.0, which an answer cannot carry).
  if (!all.endpoint.address().is_unspecified()) {
    LocalDiscoveredPeer again;
    if (read(answerOf(all), trelk::discovery::kAllDevices, again) != AnswerVerdict::kAccepted ||
        !samePeer(again, all))
      __builtin_trap();
  }
  return 0;
}
