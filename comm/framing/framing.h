#pragma once
// The packet layer of one peer connection: the queue of received user packets, the blocking
// receive, and the request/response exchange with sequence numbers and retransmission. What
// touches the wire is the implementations' business, reached through the virtual operations.
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "base/concurrent_queue_boost.h"
#include "comm/framing/connection_settings.h"
#include "comm/framing/exchange_core.h"
#include "comm/framing/framing_codes.h"
#include "comm/framing/framing_stream_manager.h"
#include "util/clock.h"

namespace trelk {

class TrelkIoService;

class Buffer;
class IBuffer;
class OBuffer;
class Payload;

// One received user packet: the decrypted data, its tag and the header's sequence number.
struct FramingBuffer {
  std::vector<uint8_t> bytes;
  uint16_t tag = 0;
  uint16_t sequence = 0;
};

// What a waiting exchange waits for: anything pushed into the input queue, its stop, or a
// notification stored by the framing. Counted, so that a change between a look and the wait is
// never missed. Shared with the queue, which may outlive its framing.
class FramingWake : public std::enable_shared_from_this<FramingWake> {
 public:
  uint64_t count() const;
  void notify();
  // Until the count differs from `seen` or `until` has passed on `clock`.
  void waitUntil(uint64_t seen, Clock& clock, Clock::TimePoint until);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  uint64_t count_ = 0;
  int waiters_ = 0;
};

// The input queue. A packet is consumed only when all its bytes were handed out.
//
// Received packets are datagrams: at most kMaxWaiting wait for their readers (queued, held for a
// second reader, set aside by an exchange, or being read), and past that a new packet pushes out
// the oldest one waiting on its own tag, or the oldest of all when none of its tag waits (never
// the one being read). So neither a host that replays a packet nor a reader that falls behind can
// grow memory or crowd out other tags.
class FramingInput {
 public:
  typedef std::chrono::steady_clock::time_point TimePoint;
  static constexpr size_t kMaxWaiting = 1024;
  // Drops are reported at most this often.
  static constexpr std::chrono::seconds kDropReportInterval{1};

  // What one push did. report is 0, or the packets dropped since the last report when one is due.
  struct PushResult {
    bool dropped = false;
    unsigned long long report = 0;
  };

  // Every push into the queue and its stop notify `wake`.
  FramingInput(const std::string& queueName,
               std::shared_ptr<FramingWake> wake = std::make_shared<FramingWake>());

  // Adds a received packet within kMaxWaiting; now decides whether a drop report is due.
  PushResult push(FramingBuffer packet, TimePoint now);
  // Packets waiting for a reader, the one being read among them.
  size_t waiting() const;
  // Packets dropped for the bound since the start.
  unsigned long long dropped() const;

  // True when the current packet has unread bytes, or one could be taken from the queue within
  // msecWait (0: only look). unread, when given, gets the unread bytes of the current packet.
  bool available(size_t* unread, int msecWait);
  // The queue's stopped flag.
  bool closed() const;
  // Sets the current packet aside, unread, until restoreAside() puts the set-aside packets back
  // in their order before everything still queued.
  void holdCurrent();
  void restoreAside();
  // Puts a packet back first in line, before everything else waiting.
  void putBack(FramingBuffer packet);
  // Hands out up to n unread bytes of the current packet with its tag and sequence; false when
  // no packet is available.
  bool take(uint8_t* out, size_t n, size_t& copied, uint16_t& tag, uint16_t& sequence);

  boost::shared_ptr<concurrent_queue_interface<FramingBuffer>> queue() const { return queue_; }

 private:
  // With mutex_ held: drops the oldest waiting packet on tag, else the oldest waiting packet;
  // false when there is none but the one being read.
  bool dropOldestLocked(uint16_t tag);
  size_t waitingLocked() const;

  // Told of every push and of the queue's stop (the moving push below is not virtual).
  const std::shared_ptr<FramingWake> wake_;
  boost::shared_ptr<concurrent_queue_boost<FramingBuffer>> queue_;
  FramingBuffer current_;
  size_t readOffset_ = 0;
  bool fresh_ = false;  // taken from the queue, nothing handed out yet (counts even when empty)
  // Current, offset, set-aside packets and drop counts; taken by each push so that the bound holds,
  // never held while waiting.
  mutable std::mutex mutex_;
  std::deque<FramingBuffer> held_;
  std::deque<FramingBuffer> aside_;
  unsigned long long dropped_ = 0;
  unsigned long long unreported_ = 0;
  TimePoint lastReport_{};
  bool reported_ = false;
};

class Framing : public FramingCodes {
 public:
  typedef std::vector<std::shared_ptr<Payload>> Payloads;

  // How often an acknowledgement from the device may restart one exchange's wait.
  static constexpr int kMaxExchangeRestarts = ExchangeCore::kMaxRestarts;
  // The notification code that restarts an exchange's wait.
  static constexpr uint32_t kNotificationAck = ExchangeCore::kNotificationAck;

  // The exchange's deadlines run on `clock`; the stream manager made on first use gets `clock` and
  // `settings`.
  Framing(const char* kind, const char* name, bool clientRole,
          std::shared_ptr<Clock> clock = realClock(),
          ConnectionSettingsSource settings = configurationSettings());
  virtual ~Framing();
  Framing(const Framing&) = delete;
  Framing& operator=(const Framing&) = delete;

  virtual connect_t framingType() const = 0;
  virtual bool isUnique() const { return true; }
  virtual bool isTagSupported() const = 0;
  virtual bool isReliable() const { return false; }
  // 0 open, 1 closed.
  virtual int framingState() const = 0;
  virtual result_t framingClose() = 0;
  // Sends the used bytes of data as one packet on tag, payloads placed before the data.
  virtual result_t send(const OBuffer& data, uint16_t tag, bool internal, const Payloads& payloads) = 0;
  result_t send(const OBuffer& data, uint16_t tag, bool internal, std::shared_ptr<Payload> payload);
  // Sends with a given sequence number (sequenceIn not null) and retransmission count; reports
  // the number used. INV_OP where the framing has no sequence numbers.
  virtual result_t sendWithSeq(const OBuffer& data, uint16_t tag, const uint16_t* sequenceIn,
                               uint8_t retransmission, uint16_t& sequenceOut);
  // One request/response exchange; the answer overwrites the request in buffer.
  virtual result_t sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit);
  // Hands out and clears a pending notification from the device. An implementation that stores
  // one calls notifyExchange() afterwards, so a waiting exchange looks at once.
  virtual bool getAndResetNotification(uint32_t& code, uint16_t& value);
  void notifyExchange() { wake_->notify(); }

  const std::string& name() const { return name_; }
  void changeLogName(const std::string& name) { name_ = name; }
  bool clientRole() const { return clientRole_; }
  void appendConcurrentQueueName(const char* text);
  boost::shared_ptr<concurrent_queue_interface<FramingBuffer>> rcvdQueue() const { return input_.queue(); }

  // Packets waiting in the input queue, and those it dropped for its bound.
  size_t inputWaiting() const { return input_.waiting(); }
  unsigned long long inputDropped() const { return input_.dropped(); }

  // Blocking receive of user packets; a packet longer than out comes in pieces.
  result_t recv(IBuffer& out, uint16_t& tag, int msecWait, uint16_t* sequence);
  result_t getReceiveStatus(int msecWait);
  bool isOpen() const { return framingState() == 0; }
  bool isClosed() const { return framingState() == 1; }
  result_t sendWait(const OBuffer& data, unsigned msecWait, uint16_t tag, bool internal);
  result_t sendRecv(uint8_t* buffer, size_t size, size_t length, size_t& received, uint16_t& tag,
                    int msecWait, int msecXmit);
  result_t sendRecv(uint8_t* buffer, size_t size, size_t length, size_t& received, int msecWait,
                    int msecXmit);
  result_t sendRecv(Buffer& buffer, int msecWait, int msecXmit);

  // Created on first use.
  std::shared_ptr<FramingStreamManager> getStreamManager();
  // The manager when one was made, without making one.
  std::shared_ptr<FramingStreamManager> existingStreamManager();

  // The connection's serial executor, on one of the connections' event loops
  // (util/trelk_event_loops.h) for the framing's life: its carrier's socket and completions, its
  // timers, its stream manager and streams run on that loop's one thread, one handler at a time.
  // Valid until the pool's cleanup (which cleans the loops up), which the framing must not
  // outlive. Made on first use (the loops with it, their count from the settings).
  const SerialExecutor& executor() const;
  // True when the calling thread is the worker of the framing's loop. A blocking call made there
  // would wait for the very thread that must deliver its answer: recv and getReceiveStatus with a
  // wait, sendWait and every exchange (sendRecv) return INV_OP at once there instead, with an
  // error logged; calls that only look (a wait of 0) work as anywhere.
  bool onOwnLoop() const;

  result_t setLatestTrResult(result_t r) {
    latestTrResult_ = r;
    return r;
  }
  uint16_t getLatestSeq() const { return latestSeq_; }
  void setLatestSeq(uint16_t s) { latestSeq_ = s; }

 protected:
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const ConnectionSettingsSource& settings() const { return settings_; }
  // A received user packet into the input queue, within its bound; drops are logged at most once
  // per kDropReportInterval.
  void queueReceived(FramingBuffer packet);

 private:
  result_t exchange(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit);
  // True (and logged) when a call named `what` that would block runs on the framing's own loop.
  bool blockingOnOwnLoop(const char* what) const;
  // recv without waiting for the exchange; packets on other tags than wanted are set aside.
  result_t recvForExchange(IBuffer& out, uint16_t wanted, uint16_t& tag, uint16_t* sequence);

  std::string name_;
  const bool clientRole_;
  const std::shared_ptr<Clock> clock_;
  const ConnectionSettingsSource settings_;
  const std::shared_ptr<FramingWake> wake_;
  FramingInput input_;
  // The waiting exchange's answer, handed over by the receive path.
  ExchangeMailbox mailbox_;
  std::atomic<int> latestTrResult_{SUCCESS};
  std::atomic<uint16_t> latestSeq_{0};
  mutable std::once_flag executorMade_;
  mutable std::shared_ptr<TrelkIoService> loop_;  // executor_'s loop, kept past the set's cleanup
  mutable boost::optional<SerialExecutor> executor_;
  mutable std::atomic<bool> executorMadeFlag_{false};  // executor_ is set
  std::shared_ptr<FramingStreamManager> streamManager_;
  std::mutex exchangeMutex_;
  std::mutex streamManagerMutex_;
};

}  // namespace trelk
