#pragma once
// A whole NAT analysis against the configured `stunServer`, run to completion or for at most
// 5 s, and its result. Blocks the constructing thread, which must not be a worker of the shared
// io service (the completion is posted there).
#include <chrono>
#include <iosfwd>
#include <memory>

#include "comm/packet/stun_result.h"
#include "util/clock.h"

namespace trelk {
namespace stun {

class AnalyzeSTUN {
 public:
  static constexpr std::chrono::milliseconds kLimit{5000};
  // How long to wait for the posted completion after the analysis was ended: a pool that was
  // shut down never runs it.
  static constexpr std::chrono::milliseconds kCompletionLimit{5000};

  AnalyzeSTUN();
  // Both limits counted on `clock` (null or a steady clock: the process's steady clock, as above);
  // on a manual clock the analysis ends once the test has moved it kLimit on.
  explicit AnalyzeSTUN(const std::shared_ptr<Clock>& clock);
  // As above with limits of the caller's own in place of kLimit and kCompletionLimit.
  AnalyzeSTUN(const std::shared_ptr<Clock>& clock, std::chrono::milliseconds limit,
              std::chrono::milliseconds completionLimit);

  const StunResult& result() const { return result_; }

 private:
  StunResult result_;
};

// The held result, as the StunResult printer writes it.
std::ostream& operator<<(std::ostream& os, const AnalyzeSTUN& analysis);

}  // namespace stun
}  // namespace trelk
