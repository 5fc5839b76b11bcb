// A received datagram read as one packet: its payload chain decoded without a context and with a
// null-mode one, then printed with the payload and byte dumps on, the JSON forms of its
// statistics payloads built; and the same bytes shown by the packet printer as the packets
// they hold one after another.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "comm/packet/log_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_stats.h"
#include "comm/packet/stats_info.h"
#include "crypto/crypto_context.h"
#include "support/configuration_access.h"
#include "util/trelk_buf_ph.h"

namespace {

// The printer's hex dumps stay within this many bytes, whatever the input holds.
constexpr size_t DUMP_CAP = 64;

struct Verbose {
  Verbose() {
    // SYSLOG_CONFIG reads modifiable keys, which the engine allows once its configuration file
    // has been located.
    trelk::test::ConfigurationAccess::markLocated();
    trelk::Log::enableString("protocol.verb1", __FILE__, __LINE__);
    trelk::Log::enableString("protocol.verb2", __FILE__, __LINE__);
    (void)trelk::installPacketPrinter();
  }
};

void jsonForms(const trelk::Payloads& payloads) {
  for (const auto& p : payloads) {
    Json::Value target;
    if (auto list = std::dynamic_pointer_cast<trelk::PayloadStatsList>(p)) {
      const Json::Value json = list->toJson();
      // One member per distinct item name, never more than the items.
      if (json.size() > list->items().size()) __builtin_trap();
    } else if (auto r = std::dynamic_pointer_cast<trelk::PayloadRendezvousStats>(p)) {
      (void)r->json(target);
    } else if (auto c = std::dynamic_pointer_cast<trelk::PayloadConnectionStats>(p)) {
      (void)c->json();
    } else if (auto a = std::dynamic_pointer_cast<trelk::PayloadAttachStats>(p)) {
      (void)a->json();
    }
  }
}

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
  jsonForms(packet.payloads());
}

void printAll(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::ostringstream log;
  log << trelk::TrelkBufPH(bytes.data(), bytes.size(), 0, DUMP_CAP);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Verbose verbose;
  static const trelk::Packet::ContextPtr nullMode = trelk::CryptoContext::createNullCrypto();
  check(data, size, trelk::Packet::ContextPtr());
  check(data, size, nullMode);
  printAll(data, size);
  return 0;
}
