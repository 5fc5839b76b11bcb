/*
 * Builds the request datagram and decodes answers field by field, in the order of the wire layout.
 * readAnswer() checks length, header and device id before it fills the peer, so a rejected
 * datagram yields just a verdict and, where it was readable, the id.
 */
#include "util/discovery/discovery_wire.h"

#include <sstream>

#include "util/buffer.h"

namespace trelk {
namespace discovery {

const char* const kAllDevices = "*";

std::vector<uint8_t> buildRequest(const std::string& id) {
  const std::string sent = id.substr(0, kMaxIdLength);
  // Three 4-byte fields and the closing zero make 13 bytes: an id of 3 bytes gives 16, and one of
  // 300 bytes is cut to 255 and gives 268.
  OBufferOwner out(13 + sent.size());
  // The room is exact, so none of these writes can fail.
  (void)out.write(kRequestMagic);
  (void)out.write(uint32_t{0});
  (void)out.write(uint32_t{0});
  (void)out.writeNullTerminatedString(sent);
  return out.toVector();
}

const char* verdictName(AnswerVerdict verdict) {
  switch (verdict) {
    case AnswerVerdict::kAccepted:
      return "accepted";
    case AnswerVerdict::kTooShort:
      return "too short";
    case AnswerVerdict::kInvalidHeader:
      return "invalid header";
    case AnswerVerdict::kNoId:
      return "no id";
    case AnswerVerdict::kOtherDevice:
      return "other device";
  }
  return "unknown";
}

AnswerVerdict readAnswer(const uint8_t* data, size_t size, const boost::asio::ip::udp::endpoint& sender,
                         const boost::asio::ip::address& local, const std::string& searched,
                         LocalDiscoveredPeer& peer, std::string& deviceId) {
  // Cleared first, so an early return does not leave the id of a previous answer.
  deviceId.clear();
  if (size < kMinAnswerSize) return AnswerVerdict::kTooShort;
  IBuffer in(data, size);
  uint32_t magic = 0, zero = 0, address = 0;
  uint16_t port = 0;
  uint8_t type = 0;
  // The size check above covers every fixed field.
  if (!in.read(magic) || !in.read(zero) || magic != kAnswerMagic || zero != 0) return AnswerVerdict::kInvalidHeader;
  if (!in.skip(4) || !in.read(address) || !in.read(port) || !in.read(type)) return AnswerVerdict::kTooShort;
  if (!in.readNullTerminatedString(deviceId)) return AnswerVerdict::kNoId;
  // Both comparisons are by content, since one side is a std::string.
  if (searched != kAllDevices && deviceId != searched) return AnswerVerdict::kOtherDevice;

  peer = LocalDiscoveredPeer();
  peer.id = deviceId;
  peer.type = type;
  // An entry takes at least two bytes, a key and a zero, so the loop ends with the data. Running
  // out of bytes is the normal end, not an error.
  for (;;) {
    uint8_t key = 0;
    std::string value;
    if (!in.read(key) || !in.readNullTerminatedString(value)) break;
    peer.info[key] = value;
  }
  // With address 0 the port field is read but ignored, and the sender's own port is used.
  peer.endpoint = address == 0
                      ? sender
                      : boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(address), port);
  peer.localAddress = local;
  return AnswerVerdict::kAccepted;
}

std::string peerTypeText(uint8_t type) {
  switch (type) {
    case 1:
      return "MicroDevice";
    case 2:
      return "ServerPeer";
    case 3:
      return "GSP";
    default: {
      std::ostringstream text;
      // Without the cast a uint8_t would be streamed as a character; 26 becomes 0x1a.
      text << "0x" << std::hex << static_cast<unsigned>(type);
      return text.str();
    }
  }
}

}  // namespace discovery
}  // namespace trelk
