#include "comm/handshake/retransmission.h"

#include "base/log.h"
#include "crypto/random.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {

namespace {
constexpr unsigned UNSET_INTERVAL = 999999999;
// Up to this size r * i cannot overflow 32 bits for a byte r.
constexpr unsigned JITTER_EXACT_LIMIT = 0x1000000;
}  // namespace

Retransmission::Retransmission(unsigned limit) : Retransmission(limit, UNSET_INTERVAL, 0) {}

Retransmission::Retransmission(unsigned limit, unsigned initial, unsigned max)
    : doublingLimit(limit), initialInterval(initial), maxCount(max) {}

unsigned Retransmission::resetRetransmit() {
  currentInterval = initialInterval;
  count = 0;
  return currentInterval;
}

unsigned Retransmission::interval(unsigned* countOut) const {
  if (countOut != nullptr) *countOut = count;
  return currentInterval;
}

unsigned Retransmission::jitteredInterval(unsigned* countOut) const {
  return jitter(interval(countOut));
}

unsigned Retransmission::jitter(unsigned value) {
  Random random(false);
  const unsigned r = random() & 0xFF;
  const unsigned add = value <= JITTER_EXACT_LIMIT ? r * value / 1024 : (value / 1024) * r;
  return value + add;
}

bool Retransmission::sendAfterTimeout() {
  if (count >= maxCount) {
    TLOG_DEBUG << "Giving up, before retransmission no " << count;
    return false;
  }
  if (count < doublingLimit && currentInterval <= MAX_DOUBLABLE) currentInterval *= 2;
  ++count;
  return true;
}

}  // namespace trelk
