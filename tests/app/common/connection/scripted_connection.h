#pragma once
// An AbstractConnection whose receives and sends follow a script, recording each call. Data may
// also arrive later from another thread (deliver); getReceiveStatus waits for it in real time.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/common/connection/abstract_connection.h"

namespace trelk {
namespace test {

class ScriptedConnection : public AbstractConnection {
 public:
  // One answer of receive: a status and, for status 0, the bytes (at most what was asked).
  struct Step {
    int status;
    std::string bytes;
  };

  void script(Step step) {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
    changed_.notify_all();
  }
  void deliver(const std::string& bytes) { script(Step{0, bytes}); }
  // The next sends answer these counts in turn (-2: the whole piece); once used up, the whole piece.
  void scriptSends(std::vector<int> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendAnswers_.assign(answers.begin(), answers.end());
  }

  size_t receives() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receives_;
  }
  std::vector<int> sendLengths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendLengths_;
  }
  std::string sentBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  // Nothing scripted: status 1.
  int getReceiveStatus(int microseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::microseconds(microseconds), [&] { return !steps_.empty(); });
    return steps_.empty() ? NONE_AVAILABLE : steps_.front().status;
  }
  int receive(char* buffer, size_t capacity, size_t& received, uint16_t*, std::ostream*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++receives_;
    received = 0;
    if (steps_.empty()) return NONE_AVAILABLE;
    Step& step = steps_.front();
    const int status = step.status;
    if (status != RECEIVED) {
      steps_.pop_front();
      return status;
    }
    received = std::min(capacity, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), received);
    step.bytes.erase(0, received);
    if (step.bytes.empty()) steps_.pop_front();
    return status;
  }
  int send(const char* data, int length, uint16_t*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sendLengths_.push_back(length);
    int n = length;
    if (!sendAnswers_.empty()) {
      n = sendAnswers_.front() == -2 ? length : sendAnswers_.front();
      sendAnswers_.pop_front();
    }
    if (n > 0) sent_.append(data, static_cast<size_t>(n));
    return n;
  }
  bool forceClose() override { return close(); }
  bool closeRead() override { return true; }
  bool closeWrite() override { return close(); }
  bool isClosed() override { return !isOpen(); }
  bool isWriteable() override { return isOpen(); }
  bool sendAndReceive(char*, size_t, size_t, size_t&, size_t, size_t, int&, int&) override { return false; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> steps_;
  std::deque<int> sendAnswers_;
  size_t receives_ = 0;
  std::vector<int> sendLengths_;
  std::string sent_;
};

}  // namespace test
}  // namespace trelk
