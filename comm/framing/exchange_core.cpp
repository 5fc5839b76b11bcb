#include "comm/framing/exchange_core.h"

namespace trelk {

namespace {
int chooseInterval(int msecWait, int msecXmit) {
  const int interval = (msecXmit >= 1 && msecXmit <= msecWait) ? msecXmit : msecWait;
  return interval > 0 ? interval : 0;
}
}  // namespace

ExchangeCore::ExchangeCore(Ms now, int msecWait, int msecXmit)
    : wait_(msecWait > 0 ? msecWait : 0),
      interval_(chooseInterval(msecWait, msecXmit)),
      overallEnd_(now + wait_),
      attemptEnd_(now + interval_) {}

void ExchangeCore::sending(Ms now) { attemptEnd_ = now + interval_; }

void ExchangeCore::sent(uint16_t used) {
  if (fixed_) return;
  sequence_ = used;
  fixed_ = true;
}

ExchangeCore::Notice ExchangeCore::notification(Ms now, uint32_t code) {
  if (code != kNotificationAck) return Notice::kEnds;
  if (restarts_ >= kMaxRestarts) return Notice::kIgnored;
  ++restarts_;
  overallEnd_ = now + wait_;
  return Notice::kRestarted;
}

ExchangeCore::Due ExchangeCore::due(Ms now) {
  if (now >= overallEnd_) return Due::kTimedOut;
  if (now >= attemptEnd_) {
    ++attempt_;
    return Due::kResend;
  }
  return Due::kNothing;
}

void ExchangeMailbox::open(uint16_t tag, uint16_t sequence, size_t room) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  tag_ = tag;
  sequence_ = sequence;
  room_ = room;
}

bool ExchangeMailbox::offer(uint16_t tag, uint16_t sequence, std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An answer longer than the room would come out in pieces: the queue hands those out.
  if (!open_ || full_ || tag != tag_ || sequence != sequence_ || bytes.size() > room_) return false;
  bytes_.swap(bytes);
  full_ = true;
  return true;
}

bool ExchangeMailbox::take(std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!full_) return false;
  bytes.swap(bytes_);
  bytes_.clear();
  full_ = false;
  return true;
}

bool ExchangeMailbox::close(std::vector<uint8_t>& left) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  if (!full_) return false;
  left.swap(bytes_);
  bytes_.clear();
  full_ = false;
  return true;
}

}  // namespace trelk
