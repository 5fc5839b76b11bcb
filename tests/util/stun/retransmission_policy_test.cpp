#include "util/stun/retransmission_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace stun {
namespace {

struct Schedule {
  std::vector<int> sends;  // ms after the first send
  int timeout;
};

// Drives a policy the way a request does: send, count, wait; on expiry ask whether to send again.
Schedule run(RetransmissionPolicy& policy) {
  Schedule s{{}, 0};
  int now = 0;
  for (int guard = 0; guard < 100; ++guard) {
    s.sends.push_back(now);
    policy.transmitPacket();
    now += policy.getRetransmissionTimeout();
    if (!policy.shouldRetransmit()) break;
  }
  s.timeout = now;
  return s;
}

TEST(RetransmissionPolicyTest, DefaultSendsSevenTimesAndTimesOutAt3500) {
  DefaultRetransmissionPolicy policy;
  const Schedule s = run(policy);
  EXPECT_EQ(s.sends, (std::vector<int>{0, 200, 500, 900, 1400, 2000, 2700}));
  EXPECT_EQ(s.timeout, 3500);
}

TEST(RetransmissionPolicyTest, FastSendsThreeTimesAndTimesOutAt30) {
  FastRetransmissionPolicy policy;
  const Schedule s = run(policy);
  EXPECT_EQ(s.sends, (std::vector<int>{0, 10, 20}));
  EXPECT_EQ(s.timeout, 30);
}

}  // namespace
}  // namespace stun
}  // namespace trelk
