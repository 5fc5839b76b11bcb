#pragma once
// The decisions of one request/response exchange, with time as a parameter: when the request is
// sent again, when the whole exchange has waited long enough, how far acknowledgements from the
// device may lengthen it, and which answer belongs to it. Events in, next deadline out; no
// sockets, no locks, no waiting. The mailbox below is the one place the answer meets its exchange.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace trelk {

class ExchangeCore {
 public:
  typedef int64_t Ms;  // milliseconds of a steady clock

  // How often an acknowledgement may restart the overall wait: a peer that keeps acknowledging
  // must not hold the caller forever.
  static constexpr int kMaxRestarts = 16;
  // The notification code that restarts the overall wait.
  static constexpr uint32_t kNotificationAck = 3;

  // An exchange that waits msecWait in all and sends every msecXmit (the whole wait when msecXmit
  // lies outside 1 to msecWait). Negative times count as 0.
  ExchangeCore(Ms now, int msecWait, int msecXmit);

  int interval() const { return interval_; }
  // The send about to happen: its retransmission count (0 for the first) and the sequence number
  // it must carry (null while no send has gone out, so the framing picks one).
  unsigned attempt() const { return attempt_; }
  const uint16_t* sequence() const { return fixed_ ? &sequence_ : nullptr; }

  // A send starts at now: the next one is due an interval later.
  void sending(Ms now);
  // The send went out with sequence `used`; every later attempt repeats it.
  void sent(uint16_t used);
  // Answers count only once a send went out.
  bool awaitsAnswer() const { return fixed_; }
  // An answer with this sequence number ends the exchange; any other is stale.
  bool answers(uint16_t sequence) const { return fixed_ && sequence == sequence_; }

  enum class Notice { kRestarted, kIgnored, kEnds };
  // A notification from the device: an ACK restarts the overall wait (up to kMaxRestarts times,
  // then it is ignored); any other code ends the exchange with that code.
  Notice notification(Ms now, uint32_t code);

  enum class Due { kNothing, kTimedOut, kResend };
  // What is due at now. The overall wait is looked at first: it ends the exchange even when an
  // attempt is due. kResend counts the attempt; the caller sends and calls sending() again.
  Due due(Ms now);
  // The earlier of the overall end and the next send.
  Ms nextDeadline() const { return attemptEnd_ < overallEnd_ ? attemptEnd_ : overallEnd_; }
  Ms overallEnd() const { return overallEnd_; }

 private:
  const Ms wait_;
  const int interval_;
  Ms overallEnd_;
  Ms attemptEnd_;
  unsigned attempt_ = 0;
  int restarts_ = 0;
  uint16_t sequence_ = 0;
  bool fixed_ = false;
};

// Where the receive path hands a waiting exchange its answer, so that the exchange takes it
// without looking through the input queue. The exchange opens the box for the tag and sequence
// number it awaits and the room it has; a received packet that matches while the box is open and
// empty is kept here instead of queued. The exchange takes it once; an answer still here when it
// closes the box is handed back, for the framing to queue as it would have been.
class ExchangeMailbox {
 public:
  // Opens for one answer, after the last exchange closed the box.
  void open(uint16_t tag, uint16_t sequence, size_t room);
  // True when the packet is the awaited answer and is kept now (bytes moved from).
  bool offer(uint16_t tag, uint16_t sequence, std::vector<uint8_t>& bytes);
  // The kept answer, once.
  bool take(std::vector<uint8_t>& bytes);
  // Closes; true with an answer nobody took.
  bool close(std::vector<uint8_t>& left);

 private:
  std::mutex mutex_;
  bool open_ = false;
  bool full_ = false;
  uint16_t tag_ = 0;
  uint16_t sequence_ = 0;
  size_t room_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace trelk
