// A received datagram through the packet framing's receive path: decoded, checked and decrypted
// in the null data mode (so the fuzzer reaches past the integrity check), then routed by its tag:
// control commands read, stream packets dropped without a listener, user data queued. Checks
// that one datagram queues at most one packet, no longer than the datagram, and that the
// dispatch gives only its three results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>
#include <gsl/span>

#include "comm/framing/packet_framing.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/packet/packet.h"
#include "crypto/crypto_context.h"
#include "support/configuration_access.h"
#include "util/buffer.h"

namespace {

struct Target {
  Target() {
    trelk::test::ConfigurationAccess::markLocated();
    helper = trelk::CryptoHelper::createHelper(trelk::CryptoContext::createNullCrypto(), trelk::TSI{1, 2, 3}, 2);
    // No carrier: nothing is sent or received on a wire, the receive path is driven directly.
    framing = trelk::PacketFraming::create("(fuzz)", true, helper, nullptr, nullptr, nullptr);
  }
  std::shared_ptr<trelk::CryptoHelper> helper;
  std::shared_ptr<trelk::PacketFraming> framing;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  std::vector<uint8_t> bytes(data, data + size);
  std::shared_ptr<trelk::Packet> packet = trelk::Packet::create(gsl::span<uint8_t>(bytes.data(), bytes.size()));
  if (!packet->isHeaderValid()) return 0;
  const trelk::Framing::result_t r = target.framing->dispatchPacket(packet);
  if (r != trelk::Framing::SUCCESS && r != trelk::Framing::NONE_AVAIL && r != trelk::Framing::CLOSED) abort();
  uint32_t code = 0;
  uint16_t value = 0;
  (void)target.framing->getAndResetNotification(code, value);
  std::vector<uint8_t> out(65536);
  size_t packets = 0;
  for (;;) {
    trelk::IBuffer in(out.data(), out.size());
    uint16_t tag = 0;
    if (target.framing->recv(in, tag, 0, nullptr) != trelk::Framing::SUCCESS) break;
    if (++packets > 1 || in.used() > size) abort();
  }
  return 0;
}
