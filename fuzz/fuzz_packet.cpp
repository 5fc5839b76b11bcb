// A received datagram read as one packet: its payload chain decoded without a context and with a
// null-mode one, then printed with the payload and byte dumps on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "comm/packet/packet.h"
#include "crypto/crypto_context.h"
#include "support/configuration_access.h"

namespace {

struct Verbose {
  Verbose() {
    // SYSLOG_CONFIG reads modifiable keys, which the engine allows once its configuration file
    // has been located.
    trelk::test::ConfigurationAccess::markLocated();
    trelk::Log::enableString("protocol.verb1", __FILE__, __LINE__);
    trelk::Log::enableString("protocol.verb2", __FILE__, __LINE__);
  }
};

void check(const uint8_t* data, size_t size, trelk::Packet::ContextPtr context) {
  // A private copy, so that a read past the datagram is an overflow of its own allocation.
  std::vector<uint8_t> bytes(data, data + size);
  trelk::Packet packet(gsl::span<uint8_t>(bytes.data(), bytes.size()), trelk::Endpoint());
  const bool read = context ? packet.readPayloads(context) : packet.readPayloads();
  if (read != packet.isHeaderValid()) __builtin_trap();
  if (read) {
    // Every byte behind the header is consumed, and no payload claims more than there was.
    if (packet.getIBufLen() != size) __builtin_trap();
    if (packet.length() > size) __builtin_trap();
  }
  (void)packet.isValid();
  std::ostringstream log;
  log << packet;
  log << trelk::PacketHdrPH(packet, false) << packet.getDesc();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Verbose verbose;
  static const trelk::Packet::ContextPtr nullMode = trelk::CryptoContext::createNullCrypto();
  check(data, size, trelk::Packet::ContextPtr());
  check(data, size, nullMode);
  return 0;
}
