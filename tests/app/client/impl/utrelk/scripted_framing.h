#pragma once
// A framing whose request/response exchanges follow a script, and the device-request connection
// over it: each exchange records the request and answers the next scripted result and bytes.
// Readiness comes after a number of polls (or never). Safe from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/client/impl/utrelk/utrelk_gsp_connection.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "comm/framing/framing.h"
#include "util/buffer.h"

namespace trelk {
namespace test {

class ScriptedFraming : public Framing {
 public:
  struct Answer {
    result_t result;
    std::vector<uint8_t> bytes;
  };
  // Polls of isUnique that answer false before the framing is ready; -1: never ready.
  explicit ScriptedFraming(int notReadyPolls = 0, connect_t type = CONNECT_UDP_P2P)
      : Framing("scripted", "scripted", true), notReadyPolls_(notReadyPolls), type_(type) {}

  void script(result_t result, std::vector<uint8_t> bytes = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(Answer{result, std::move(bytes)});
  }
  std::vector<std::vector<uint8_t>> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int polls() const { return polls_; }
  // Each exchange takes this long before it answers.
  void delayAnswers(std::chrono::milliseconds delay) { delayMs_ = static_cast<int>(delay.count()); }
  std::vector<int> waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

  connect_t framingType() const override { return type_; }
  bool isUnique() const override {
    const int poll = polls_++;
    return notReadyPolls_ >= 0 && poll >= notReadyPolls_;
  }
  bool isTagSupported() const override { return true; }
  int framingState() const override { return closed_ ? 1 : 0; }
  result_t framingClose() override {
    closed_ = true;
    return CLOSED;
  }
  result_t send(const OBuffer&, uint16_t, bool, const Payloads&) override { return INV_OP; }

  // Without an answer scripted: the echo of the request.
  result_t sendRecvBody(Buffer& buffer, uint16_t&, int msecWait, int msecXmit) override {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.emplace_back(buffer.start(), buffer.getPos());
      waits_.push_back(msecWait);
      waits_.push_back(msecXmit);
      if (answers_.empty()) {
        answer = Answer{SUCCESS, requests_.back()};
      } else {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    if (answer.bytes.size() > buffer.size()) return ERR;
    std::copy(answer.bytes.begin(), answer.bytes.end(), buffer.start());
    if (!buffer.goTo(buffer.start() + answer.bytes.size())) return ERR;
    return answer.result;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<int> waits_;
  const int notReadyPolls_;
  mutable std::atomic<int> polls_{0};
  const connect_t type_;
  std::atomic<bool> closed_{false};
  std::atomic<int> delayMs_{0};
};

// A device-request connection over a framing adapter over a scripted framing.
struct ScriptedDevice {
  explicit ScriptedDevice(int notReadyPolls = 0, Framing::connect_t type = Framing::CONNECT_UDP_P2P,
                          std::shared_ptr<Clock> time = realClock())
      : framing(std::make_shared<ScriptedFraming>(notReadyPolls, type)),
        adapter(boost::make_shared<FramingConnectionAdapter>(framing, true)),
        connection(std::make_shared<UTrelkGspConnection>(adapter, std::move(time))) {}

  std::shared_ptr<ScriptedFraming> framing;
  boost::shared_ptr<AbstractConnection> adapter;
  std::shared_ptr<UTrelkGspConnection> connection;
};

}  // namespace test
}  // namespace trelk
