#pragma once
// The base of every framework message. Messages travel by shared pointer from their sender
// through the actor list's queue (or a timer) to the actor that handles them.
#include <atomic>
#include <ostream>
#include <string>

#include "framework/automata_id.h"

class AutomataList;

class Message {
 public:
  // `destination` is the actor that should handle the message; `zink` the actor that takes it
  // instead when the destination does not exist (the empty id: nobody, the message is dropped).
  Message(const AutomataId& destination, const AutomataId& zink)
      : destination_(destination), zink_(zink) {}
  virtual ~Message() {}
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  const AutomataId& getAutomataId() const { return destination_; }
  const AutomataId& getZink() const { return zink_; }

  // True once an actor's event has handled the message.
  virtual bool isExecuted() const { return executed_.load(std::memory_order_acquire); }
  virtual std::string toString() const;

 private:
  friend class AutomataList;
  void setExecuted() { executed_.store(true, std::memory_order_release); }

  const AutomataId destination_;
  const AutomataId zink_;
  std::atomic<bool> executed_{false};
  // True only for the actor list's own wrapper of a message that waits for a busy actor.
  bool reposted_ = false;
};

std::ostream& operator<<(std::ostream& os, const Message& message);

// The message's toString, or a fixed text when that throws: for the log lines of error paths,
// which must not throw themselves.
std::string describeMessage(const Message& message);
