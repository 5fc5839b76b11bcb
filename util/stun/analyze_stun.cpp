#include "util/stun/analyze_stun.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>

#include "base/configuration.h"
#include "base/log.h"
#include "util/stun/stun_client.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {

constexpr std::chrono::milliseconds AnalyzeSTUN::kLimit;
constexpr std::chrono::milliseconds AnalyzeSTUN::kCompletionLimit;

AnalyzeSTUN::AnalyzeSTUN() : AnalyzeSTUN(nullptr) {}

AnalyzeSTUN::AnalyzeSTUN(const std::shared_ptr<Clock>& clock) : AnalyzeSTUN(clock, kLimit, kCompletionLimit) {}

AnalyzeSTUN::AnalyzeSTUN(const std::shared_ptr<Clock>& clock, std::chrono::milliseconds limit,
                         std::chrono::milliseconds completionLimit) {
  const auto start = std::chrono::steady_clock::now();
  struct Wait {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool limitReached = false;
  };
  const auto wait = std::make_shared<Wait>();
  const auto mark = [wait](bool Wait::*flag) {
    {
      std::lock_guard<std::mutex> lock(wait->mutex);
      (*wait).*flag = true;
    }
    wait->changed.notify_all();
  };
  std::shared_ptr<StunClient> client = StunClient::createSymnatTest(
      TrelkIoServiceSingleton::instance(), Configuration::instance->stunServer(false),
      [mark] { mark(&Wait::finished); });
  // On a steady clock no timer: one on the shared pool would never fire once the pool has been
  // shut down.
  const bool manual = clock && !clock->steady();
  std::unique_lock<std::mutex> lock(wait->mutex);
  // True when the completion has run by the limit.
  const auto finishedBy = [&](std::chrono::milliseconds limit,
                              std::chrono::steady_clock::time_point deadline) {
    if (!manual) return wait->changed.wait_until(lock, deadline, [&] { return wait->finished; });
    wait->limitReached = false;
    const std::unique_ptr<Timer> timer = clock->makeTimer();
    timer->expireAfter(limit);
    timer->wait([mark] { mark(&Wait::limitReached); });
    wait->changed.wait(lock, [&] { return wait->finished || wait->limitReached; });
    return wait->finished;
  };
  const bool finishedInTime = finishedBy(limit, start + limit);
  lock.unlock();
  client->doCallback();  // ends every test; posts the completion now when it had not come
  lock.lock();
  if (!finishedInTime &&
      !finishedBy(completionLimit, std::chrono::steady_clock::now() + completionLimit)) {
    TLOG_ERROR << "STUN analysis: the completion did not run; reporting what was found";
  }
  lock.unlock();
  result_ = client->getStunResult();
}

std::ostream& operator<<(std::ostream& os, const AnalyzeSTUN& analysis) { return os << analysis.result(); }

}  // namespace stun
}  // namespace trelk
