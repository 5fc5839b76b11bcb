// A gateway's answer to the relay handshake, checked in both forms. The first byte chooses the
// form the connection expects; the rest is the answer as it came off the wire.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/configuration_access.h"
#include "comm/fallback/fallback_connection_base.h"
#include "comm/fallback/fallback_connection_context.h"
#include "comm/packet/packet.h"

namespace {

trelk::FallbackConnectionContext::Ptr makeContext(bool encrypted) {
  trelk::TSI tsi;
  tsi.cp = 0x01020304;
  tsi.sp = 0x05060708;
  tsi.co = 0x090A0B0C0D0E0F10ull;
  std::vector<uint8_t> raw;
  for (uint8_t i = 0; i < 20; ++i) raw.push_back(static_cast<uint8_t>(0xA0 + i));
  trelk::GatewayConnectionId id;
  trelk::IBuffer in(raw);
  if (!id.decode(in)) __builtin_trap();
  auto context = trelk::FallbackConnectionContext::createTcpContext(
      tsi, id, boost::asio::ip::tcp::endpoint(), trelk::FALLBACK_PEER_CLIENT,
      encrypted ? trelk::CryptoContext::create() : nullptr);
  context->encrypted = encrypted;
  context->relayFlags = 7;
  return context;
}

}  // namespace

// The relay code reads configuration keys; their defaults serve.
const bool located = (trelk::test::ConfigurationAccess::markLocated(), true);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool encrypted = (data[0] & 1) != 0;
  std::vector<uint8_t> answer(data + 1, data + size);
  auto context = makeContext(encrypted);
  trelk::IBuffer reader(answer);
  trelk::Packet packet(gsl::span<uint8_t>(answer.data(), answer.size()), trelk::Endpoint());
  const bool verified = trelk::FallbackConnectionBase::verifyHandshake(reader, packet, "fuzz", context);
  // A refused answer leaves the context as it was; an accepted plain one echoes the ids.
  if (!verified && (context->remoteFbFlags != 0 || context->remoteType != 0 ||
                    context->microTcpFallback)) {
    __builtin_trap();
  }
  if (verified && !encrypted && (!context->microTcpFallback || packet.type() != 23)) __builtin_trap();
  if (context->relayFlags != 7) __builtin_trap();
  return 0;
}
