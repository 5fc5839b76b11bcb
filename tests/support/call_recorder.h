#pragma once
// Keeps what each call of a test's callbacks reported, from any thread, and lets the test wait
// for a number of them with a bound.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace trelk {
namespace test {

template <typename Call>
class CallRecorder {
 public:
  void record(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    cond_.notify_all();
  }
  // True once `n` calls came, false when `ms` passed first.
  bool waitFor(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Call> calls_;
};

}  // namespace test
}  // namespace trelk
