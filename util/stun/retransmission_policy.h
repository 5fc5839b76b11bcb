#pragma once
// When a STUN request is sent again. transmitPacket() is called after each send and
// getRetransmissionTimeout() right after it, so the counter already counts the send being timed.
// One policy object per request; a request asks it from one timer completion at a time.
#include <cstdint>

namespace trelk {
namespace stun {

class RetransmissionPolicy {
 public:
  virtual ~RetransmissionPolicy() = default;
  virtual bool shouldRetransmit() = 0;
  virtual void transmitPacket() = 0;
  // Milliseconds until the next send or the time-out.
  virtual int getRetransmissionTimeout() = 0;
};

// 7 sends at 0, 200, 500, 900, 1400, 2000 and 2700 ms; the time-out at 3500 ms.
class DefaultRetransmissionPolicy : public RetransmissionPolicy {
 public:
  bool shouldRetransmit() override { return counter_ < 7; }
  void transmitPacket() override { ++counter_; }
  int getRetransmissionTimeout() override { return 100 * counter_ + 100; }

 private:
  int32_t counter_ = 0;
};

// 3 sends at 0, 10 and 20 ms; the time-out at 30 ms. For probes whose answer is not awaited.
class FastRetransmissionPolicy : public RetransmissionPolicy {
 public:
  bool shouldRetransmit() override { return counter_ < 3; }
  void transmitPacket() override { ++counter_; }
  int getRetransmissionTimeout() override { return 10; }

 private:
  int32_t counter_ = 0;
};

}  // namespace stun
}  // namespace trelk
