#include "support/peers/example_functions.h"

#include <limits>

#include "util/buffer.h"

namespace trelk {
namespace test {

namespace {

// Room for the longest reply: a raw value of at most 65,535 bytes and its length.
constexpr size_t kReplyCapacity = 2 + std::numeric_limits<uint16_t>::max();

// The bytes `out` wrote into `storage`; none when writing failed.
LoopbackDevice::Bytes written(bool ok, const OBuffer& out, LoopbackDevice::Bytes& storage) {
  if (!ok) return LoopbackDevice::Bytes();
  storage.resize(static_cast<size_t>(out.getPos() - out.start()));
  return storage;
}

}  // namespace

LoopbackDevice::Reply exampleFunctions(const std::string& name) {
  const std::string answered = name.substr(0, std::numeric_limits<uint16_t>::max());
  return [answered](const LoopbackDevice::Bytes& request) {
    IBuffer in(request);
    uint32_t query = 0;
    LoopbackDevice::Bytes reply(kReplyCapacity);
    OBuffer out(reply.data(), reply.size());
    if (!in.read(query)) return LoopbackDevice::Bytes();
    if (query == kExampleGetNameQuery) {
      const bool ok = out.write(static_cast<uint16_t>(answered.size())) &&
                      out.write(reinterpret_cast<const uint8_t*>(answered.data()), answered.size());
      return written(ok, out, reply);
    }
    if (query == kExampleAddQuery) {
      uint32_t a = 0, b = 0;
      if (!in.read(a) || !in.read(b)) return LoopbackDevice::Bytes();
      return written(out.write(static_cast<uint32_t>(a + b)), out, reply);
    }
    return LoopbackDevice::Bytes();
  };
}

}  // namespace test
}  // namespace trelk
