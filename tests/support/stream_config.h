#pragma once
// A stream configuration from the configuration's stream defaults, as the engine's own opens use.
// Header-only and without GoogleTest: tests, benchmarks and the example share it.
#include <cstdint>
#include <memory>

#include "base/configuration.h"
#include "comm/streaming/streaming_interface.h"

namespace trelk {
namespace test {

inline std::shared_ptr<FramingStreamConfig> defaultStreamConfig() {
  auto c = std::make_shared<FramingStreamConfig>();
  Configuration& k = *Configuration::instance;
  c->recvPacketSize = c->xmitPacketSize = static_cast<uint16_t>(k.streamDefaultPacketSize(false));
  c->recvWinSize = c->xmitWinSize = static_cast<uint16_t>(k.streamDefaultWindowSize(false));
  c->maxRetrans = static_cast<uint16_t>(k.streamDefaultMaxRetrans(false));
  c->timeoutMsec = static_cast<uint16_t>(k.streamDefaultTimeoutMsec(false));
  return c;
}

}  // namespace test
}  // namespace trelk
