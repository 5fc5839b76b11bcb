#pragma once
// Pieces the stream benchmarks share: a flag a pool handler sets, a reader that counts a stream's
// bytes to a total, and the seconds since a start.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/system/error_code.hpp>

#include "comm/streaming/streaming_interface.h"

namespace trelk::bench {

inline double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits for one flag set by a handler on a pool thread.
class Flag {
 public:
  void set(size_t n) {
    std::lock_guard<std::mutex> lock(m_);
    count_ = n;
    done_ = true;
    cv_.notify_all();
  }
  bool wait(int seconds) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  size_t count_ = 0;
};

// Reads until `total` bytes or an error.
class Sink : public std::enable_shared_from_this<Sink> {
 public:
  Sink(std::shared_ptr<StreamingInterface> s, size_t total) : s_(std::move(s)), total_(total) {}
  void start() {
    auto self = shared_from_this();
    s_->asyncReadSome(buf_.data(), buf_.size(), [self](const boost::system::error_code& e, size_t n) {
      self->got_ += n;
      if (e || self->got_ >= self->total_) {
        self->done.set(self->got_);
        return;
      }
      self->start();
    });
  }
  Flag done;

 private:
  std::shared_ptr<StreamingInterface> s_;
  size_t total_;
  size_t got_ = 0;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(256 * 1024);
};

}  // namespace trelk::bench
