#include "app/clientpeer/tsi_generator.h"

#include <unistd.h>

#include <chrono>

#include <openssl/rand.h>

#include "base/log.h"
#include "util/big_endian.h"

namespace trelk {

namespace {
constexpr uint64_t kFloor = 1000;
// ClientPeerConnectData::kAbortedBeforeStart (a higher layer of the same target).
constexpr uint32_t kReservedPeerId = 0xFFFFFFFFu;

// Spreads the clock's bits over the whole word, so that a fallback seed is not a small number
// close to that of another process started at the same time.
uint64_t clockSeed() {
  uint64_t x = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 40) ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}
}  // namespace

void TSIGeneratorImpl::seed() {
  unsigned char bytes[8] = {0};
  const int result = RAND_bytes(bytes, sizeof(bytes));
  uint64_t value = 0;
  if (result == 1) {
    value = loadBe(bytes, sizeof bytes);
  } else {
    TLOG_ERROR << "Rand bytes returned: " << result << ". status 1 was expected. Connect ids seeded from the clock";
    value = clockSeed();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  counter_ = value;
}

uint64_t TSIGeneratorImpl::step() {
  if (counter_ < kFloor) counter_ = kFloor;
  return ++counter_;
}

TSIgenerator& TSIgenerator::instance() {
  // The language's guarded initialisation: one generator, made once, whichever thread comes first.
  static TSIgenerator generator;
  return generator;
}

uint32_t TSIgenerator::nextPeer() {
  std::lock_guard<std::mutex> lock(impl_.mutex());
  uint32_t part = static_cast<uint32_t>(impl_.step());
  while (part == 0 || part == kReservedPeerId) part = static_cast<uint32_t>(impl_.step());
  return part;
}

uint64_t TSIgenerator::nextController() {
  std::lock_guard<std::mutex> lock(impl_.mutex());
  return impl_.step();
}

void TSIgenerator::init() { impl_.seed(); }

}  // namespace trelk
