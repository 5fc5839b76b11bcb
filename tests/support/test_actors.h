#pragma once
// Actors and messages that record what the framework does with them.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "framework/automata.h"
#include "framework/message.h"
#include "framework/root_automata.h"

namespace trelk {
namespace test {

// Polls `done` until it holds or `ms` milliseconds have passed; its last answer.
template <typename Pred>
bool waitUntil(Pred done, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct NumberedMessage : Message {
  NumberedMessage(const AutomataId& to, int n, const AutomataId& zink = AutomataId()) : Message(to, zink), number(n) {}
  const int number;
};

// Runs `onEvent` for every message and records the numbers it saw and its closes.
class ProbeAutomata : public Automata {
 public:
  ProbeAutomata(Application* application, const AutomataId& id) : Automata(application, id) {}

  void event(const boost::shared_ptr<Message>& message) override {
    if (auto numbered = boost::dynamic_pointer_cast<NumberedMessage>(message)) {
      std::lock_guard<std::mutex> lock(seenMutex_);
      seen_.push_back(numbered->number);
    }
    if (onEvent) onEvent(message);
  }
  void close() override {
    closes.fetch_add(1);
    if (onClose) onClose();
  }

  std::vector<int> seen() const {
    std::lock_guard<std::mutex> lock(seenMutex_);
    return seen_;
  }

  std::function<void(const boost::shared_ptr<Message>&)> onEvent;
  std::function<void()> onClose;
  std::atomic<int> closes{0};

 private:
  mutable std::mutex seenMutex_;
  std::vector<int> seen_;
};

// A root actor whose own event counts the messages it gets.
class TestRoot : public RootAutomata {
 public:
  TestRoot(Application* application, const AutomataId& id) : RootAutomata(application, id) {}
  void event(const boost::shared_ptr<Message>&) override { events.fetch_add(1); }
  std::atomic<int> events{0};
};

inline boost::shared_ptr<ProbeAutomata> probe(const AutomataId& id, Application* application = nullptr) {
  return boost::make_shared<ProbeAutomata>(application, id);
}

}  // namespace test
}  // namespace trelk
