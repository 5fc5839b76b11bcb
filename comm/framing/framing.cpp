#include "comm/framing/framing.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "util/buffer.h"
#include "util/nice_wait.h"
#include "util/trelk_event_loops.h"
#include "util/trelk_io_service.h"

TRELK_LOG_REGISTER(FRAMING)

namespace trelk {

namespace {

// The input queue, telling the exchange's wake of every push and of its stop.
class WakingQueue : public concurrent_queue_boost<FramingBuffer> {
 public:
  WakingQueue(std::string name, std::shared_ptr<FramingWake> wake)
      : concurrent_queue_boost<FramingBuffer>(std::move(name)), wake_(std::move(wake)) {}
  void push(const FramingBuffer& item) override {
    concurrent_queue_boost<FramingBuffer>::push(item);
    wake_->notify();
  }
  void stop() override {
    concurrent_queue_boost<FramingBuffer>::stop();
    wake_->notify();
  }

 private:
  const std::shared_ptr<FramingWake> wake_;
};

}  // namespace

uint64_t FramingWake::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void FramingWake::notify() {
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    waiting = waiters_ != 0;
  }
  if (waiting) cond_.notify_all();
}

void FramingWake::waitUntil(uint64_t seen, Clock& clock, Clock::TimePoint until) {
  // The steady clock's deadline bounds the condition's wait itself; any other clock's is told by
  // its timer. The wait is still bounded by the time left as the clock reads now, so one that never
  // moves only makes the caller look again.
  std::unique_ptr<Timer> timer;
  if (!clock.steady()) {
    timer = clock.makeTimer();
    timer->expireAt(until);
    std::weak_ptr<FramingWake> weak = weak_from_this();
    timer->wait([weak] {
      if (std::shared_ptr<FramingWake> wake = weak.lock()) wake->notify();
    });
  }
  const auto left = until - clock.now();
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  (void)cond_.wait_for(lock, left, [&] { return count_ != seen; });
  --waiters_;
}

FramingInput::FramingInput(const std::string& queueName, std::shared_ptr<FramingWake> wake)
    : wake_(wake), queue_(boost::make_shared<WakingQueue>(queueName, std::move(wake))) {}

FramingInput::PushResult FramingInput::push(FramingBuffer packet, TimePoint now) {
  PushResult result;
  // Pushes take the lock in turn, so the bound holds however many threads receive; readers only
  // ever lower the count meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  // A packet a reader is just taking from the queue is counted nowhere for a moment and may
  // bring the count one past the bound; the next push mends that.
  while (waitingLocked() >= kMaxWaiting && dropOldestLocked(packet.tag)) {
    result.dropped = true;
    ++dropped_;
    ++unreported_;
  }
  if (result.dropped) {
    if (!reported_ || now - lastReport_ >= kDropReportInterval) {
      result.report = unreported_;
      unreported_ = 0;
      lastReport_ = now;
      reported_ = true;
    }
  }
  queue_->push(std::move(packet));
  wake_->notify();
  return result;
}

bool FramingInput::dropOldestLocked(uint16_t tag) {
  // Oldest first: set aside by an exchange, then held for a second reader, then queued. The
  // packet being read is never dropped: part of it may have been handed out.
  const auto onTag = [tag](const FramingBuffer& b) { return b.tag == tag; };
  for (std::deque<FramingBuffer>* waiting : {&aside_, &held_}) {
    const auto it = std::find_if(waiting->begin(), waiting->end(), onTag);
    if (it != waiting->end()) {
      waiting->erase(it);
      return true;
    }
  }
  if (queue_->take_first_if(onTag)) return true;
  for (std::deque<FramingBuffer>* waiting : {&aside_, &held_}) {
    if (!waiting->empty()) {
      waiting->pop_front();
      return true;
    }
  }
  return static_cast<bool>(queue_->take_first_if([](const FramingBuffer&) { return true; }));
}

size_t FramingInput::waitingLocked() const {
  const bool reading = fresh_ || readOffset_ < current_.bytes.size();
  return queue_->size() + held_.size() + aside_.size() + (reading ? 1 : 0);
}

size_t FramingInput::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingLocked();
}

unsigned long long FramingInput::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

bool FramingInput::available(size_t* unread, int msecWait) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fresh_ && readOffset_ >= current_.bytes.size() && !held_.empty()) {
      current_ = std::move(held_.front());
      held_.pop_front();
      readOffset_ = 0;
      fresh_ = true;
    }
    if (fresh_ || readOffset_ < current_.bytes.size()) {
      if (unread) *unread = current_.bytes.size() - readOffset_;
      return true;
    }
  }
  // The wait happens outside the lock so that a blocked reader holds up nobody.
  boost::optional<FramingBuffer> got = queue_->try_pop_move(msecWait > 0 ? static_cast<unsigned>(msecWait) : 0);
  if (!got) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fresh_ || readOffset_ < current_.bytes.size()) {
    // Another reader made a packet current meanwhile; this one waits its turn.
    held_.push_back(std::move(*got));
  } else {
    current_ = std::move(*got);
    readOffset_ = 0;
    fresh_ = true;
  }
  if (unread) *unread = current_.bytes.size() - readOffset_;
  return true;
}

bool FramingInput::closed() const { return queue_->stopped(); }

bool FramingInput::take(uint8_t* out, size_t n, size_t& copied, uint16_t& tag, uint16_t& sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fresh_ && readOffset_ >= current_.bytes.size()) return false;
  const size_t left = current_.bytes.size() - readOffset_;
  copied = std::min(left, n);
  if (copied) std::memcpy(out, current_.bytes.data() + readOffset_, copied);
  readOffset_ += copied;
  tag = current_.tag;
  sequence = current_.sequence;
  // An empty packet, or a look with no room, hands the packet out once.
  if (copied || left == 0) fresh_ = false;
  return true;
}

void FramingInput::holdCurrent() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fresh_ && readOffset_ >= current_.bytes.size()) return;
  FramingBuffer rest;
  rest.tag = current_.tag;
  rest.sequence = current_.sequence;
  rest.bytes.assign(current_.bytes.begin() + static_cast<std::ptrdiff_t>(readOffset_), current_.bytes.end());
  aside_.push_back(std::move(rest));
  current_ = FramingBuffer();
  readOffset_ = 0;
  fresh_ = false;
}

void FramingInput::restoreAside() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!aside_.empty()) {
    held_.push_front(std::move(aside_.back()));
    aside_.pop_back();
  }
}

void FramingInput::putBack(FramingBuffer packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.push_front(std::move(packet));
}

Framing::Framing(const char* kind, const char* name, bool clientRole, std::shared_ptr<Clock> clock,
                 ConnectionSettingsSource settings)
    : name_(name),
      clientRole_(clientRole),
      clock_(clock ? std::move(clock) : realClock()),
      settings_(settings ? std::move(settings) : configurationSettings()),
      wake_(std::make_shared<FramingWake>()),
      input_(std::string(kind) + name, wake_) {}

const SerialExecutor& Framing::executor() const {
  std::call_once(executorMade_, [this] {
    loop_ = TrelkEventLoops::pickShared(settings_().connectionEventLoops);
    executor_ = boost::asio::make_strand(loop_->getIoService());
    executorMadeFlag_.store(true, std::memory_order_release);
  });
  return *executor_;
}

// Without an executor nothing of the framing runs on a loop: no need to make one.
bool Framing::onOwnLoop() const {
  return executorMadeFlag_.load(std::memory_order_acquire) && executor_->get_inner_executor().running_in_this_thread();
}

bool Framing::blockingOnOwnLoop(const char* what) const {
  if (!onOwnLoop()) return false;
  TLOG_ERROR << name_ << " " << what << " refused: it would block the connection's own event loop";
  return true;
}

Framing::~Framing() {
  std::shared_ptr<FramingStreamManager> manager = existingStreamManager();
  if (manager) manager->stop();
}

Framing::result_t Framing::send(const OBuffer& data, uint16_t tag, bool internal,
                                std::shared_ptr<Payload> payload) {
  Payloads payloads;
  if (payload) payloads.push_back(std::move(payload));
  return send(data, tag, internal, payloads);
}

Framing::result_t Framing::sendWithSeq(const OBuffer&, uint16_t, const uint16_t*, uint8_t, uint16_t&) {
  return INV_OP;
}

bool Framing::getAndResetNotification(uint32_t&, uint16_t&) { return false; }

void Framing::appendConcurrentQueueName(const char* text) { input_.queue()->addToName(text); }

void Framing::queueReceived(FramingBuffer packet) {
  // The answer a waiting exchange awaits goes to it directly when nothing waits before it, so
  // the order readers see is kept.
  if (input_.waiting() == 0 && mailbox_.offer(packet.tag, packet.sequence, packet.bytes)) {
    wake_->notify();
    return;
  }
  const FramingInput::PushResult r = input_.push(std::move(packet), clock_->now());
  if (r.report > 0)
    TLOG_WARN << name_ << " input queue full (" << FramingInput::kMaxWaiting << " packets waiting), " << r.report
              << " oldest packets dropped";
}

Framing::result_t Framing::recv(IBuffer& out, uint16_t& tag, int msecWait, uint16_t* sequence) {
  if (msecWait > 0 && blockingOnOwnLoop("recv with a wait")) return INV_OP;
  if (isOpen() && input_.closed() && !input_.available(nullptr, 0)) return CLOSED;
  if (isClosed() && !input_.available(nullptr, 0)) return CLOSED;
  if (!input_.available(nullptr, msecWait)) {
    // A close during the wait ends it: the receiver learns of it now, not at its next call.
    if (input_.closed() || isClosed()) return CLOSED;
    return NONE_AVAIL;
  }
  size_t copied = 0;
  uint16_t seq = 0;
  if (!input_.take(out.start(), out.size(), copied, tag, seq)) return NONE_AVAIL;
  if (sequence) *sequence = seq;
  if (copied && !out.goTo(out.start() + copied)) return ERR;
  return SUCCESS;
}

Framing::result_t Framing::getReceiveStatus(int msecWait) {
  if (msecWait > 0 && blockingOnOwnLoop("getReceiveStatus with a wait")) return INV_OP;
  if (isClosed() && !input_.available(nullptr, msecWait)) return CLOSED;
  if (input_.closed() && !input_.available(nullptr, msecWait)) return CLOSED;
  const result_t latest = static_cast<result_t>(latestTrResult_.load());
  if (latest != SUCCESS && latest != NONE_AVAIL) return latest;
  return input_.available(nullptr, msecWait) ? SUCCESS : NONE_AVAIL;
}

Framing::result_t Framing::sendWait(const OBuffer& data, unsigned msecWait, uint16_t tag, bool internal) {
  if (msecWait > 0 && blockingOnOwnLoop("sendWait")) return INV_OP;
  NiceWait wait(msecWait);
  for (;;) {
    const result_t r = send(data, tag, internal, std::shared_ptr<Payload>());
    if (r != SEND_BUSY || wait.timeOut()) return r;
  }
}

Framing::result_t Framing::sendRecv(uint8_t* buffer, size_t size, size_t length, size_t& received,
                                    uint16_t& tag, int msecWait, int msecXmit) {
  received = 0;
  if (blockingOnOwnLoop("sendRecv")) return INV_OP;
  if (length > size) return ERR;
  Buffer b(buffer, size);
  if (!b.goTo(buffer + length)) return ERR;
  const result_t r = sendRecvBody(b, tag, msecWait, msecXmit);
  if (r == SUCCESS || r == NOTIFICATION) received = b.used();
  TLOG_TRACE << name_ << " Framing::sendRecv() res == " << r << "  recvLen=" << received;
  return r;
}

Framing::result_t Framing::sendRecv(uint8_t* buffer, size_t size, size_t length, size_t& received,
                                    int msecWait, int msecXmit) {
  uint16_t tag = 0;
  return sendRecv(buffer, size, length, received, tag, msecWait, msecXmit);
}

Framing::result_t Framing::sendRecv(Buffer& buffer, int msecWait, int msecXmit) {
  uint16_t tag = 0;
  return exchange(buffer, tag, msecWait, msecXmit);
}

Framing::result_t Framing::sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit) {
  return exchange(buffer, tag, msecWait, msecXmit);
}

Framing::result_t Framing::recvForExchange(IBuffer& out, uint16_t wanted, uint16_t& tag,
                                           uint16_t* sequence) {
  // Packets for other readers are set aside one by one until one for this exchange comes: the
  // exchange waits only when nothing is left to look at.
  for (;;) {
    if (!input_.available(nullptr, 0)) {
      if (isClosed() || input_.closed()) return CLOSED;
      return NONE_AVAIL;
    }
    size_t copied = 0;
    uint16_t seq = 0;
    uint16_t got = 0;
    // Peek with no room first: a packet for another reader stays whole and queued.
    if (!input_.take(out.start(), 0, copied, got, seq)) return NONE_AVAIL;
    if (got == wanted) return recv(out, tag, 0, sequence);
    input_.holdCurrent();
  }
}

Framing::result_t Framing::exchange(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit) {
  if (blockingOnOwnLoop("sendRecv")) return INV_OP;
  std::lock_guard<std::mutex> exchangeLock(exchangeMutex_);
  struct Restore {
    FramingInput& input;
    ExchangeMailbox& mailbox;
    uint16_t tag;
    uint16_t sequence;
    ~Restore() {
      FramingBuffer late;
      const bool kept = mailbox.close(late.bytes);
      input.restoreAside();
      // An answer that came after the last look waits for the next reader, first in line.
      if (kept) {
        late.tag = tag;
        late.sequence = sequence;
        input.putBack(std::move(late));
      }
    }
  } restore{input_, mailbox_, tag, 0};
  {
    uint32_t code = 0;
    uint16_t value = 0;
    // A notification that belongs to no exchange must not end this one.
    if (getAndResetNotification(code, value))
      TLOG_M(FRAMING, ::trelk::LogMask::TRFFC) << name_ << " stale notification dropped: " << code;
  }
  const std::vector<uint8_t> request(buffer.start(), buffer.getPos());
  std::vector<uint8_t> answer;
  const uint16_t sendTag = tag;
  ExchangeCore core(clock_->nowMs(), msecWait, msecXmit);
  for (;;) {
    if (core.attempt() == 0)
      TLOG_TRACE << name_ << " transmitting request t=" << sendTag << " (" << msecWait << ","
                 << core.interval() << ")";
    else
      TLOG_TRACE << name_
                 << " retransmitting request, s=" << (core.sequence() ? *core.sequence() : 0)
                 << " (" << core.attempt() << ")";
    core.sending(clock_->nowMs());
    OBuffer out(request.data(), request.size());
    out.iSkip(request.size());
    uint16_t used = 0;
    const result_t sr = sendWithSeq(out, sendTag, core.sequence(),
                                    static_cast<uint8_t>(core.attempt() % 256), used);
    TLOG_TRACE << "res " << sr;
    if (sr == SUCCESS) {
      const bool first = !core.awaitsAnswer();
      core.sent(used);
      if (first) {
        restore.sequence = *core.sequence();
        mailbox_.open(sendTag, restore.sequence, buffer.size());
      }
    } else if (sr != SEND_BUSY) {
      TLOG_TRACE << name_ << " send() failed, res == " << sr;
      return sr;
    }
    for (;;) {
      // Taken before looking: whatever arrives after the look ends the wait below.
      const uint64_t seen = wake_->count();
      uint32_t code = 0;
      uint16_t value = 0;
      if (getAndResetNotification(code, value)) {
        tag = value;
        const ExchangeCore::Notice notice = core.notification(clock_->nowMs(), code);
        if (notice == ExchangeCore::Notice::kRestarted) {
          TLOG_M(FRAMING, ::trelk::LogMask::TRFFC) << name_ << " notification: ACK";
          continue;
        }
        if (notice == ExchangeCore::Notice::kEnds) {
          TLOG_M(FRAMING, ::trelk::LogMask::TRFFC) << name_ << " Notification: " << code;
          buffer.reset();
          if (buffer.size() < 4) return ERR;
          OBuffer codeOut(buffer.start(), buffer.size());
          codeOut.iWrite(code);
          if (!buffer.goTo(buffer.start() + 4)) return ERR;
          return NOTIFICATION;
        }
        // Acknowledgements beyond the limit no longer lengthen the exchange.
      }
      if (core.awaitsAnswer()) {
        if (mailbox_.take(answer)) {
          if (!answer.empty()) std::memcpy(buffer.start(), answer.data(), answer.size());
          tag = sendTag;
          setLatestSeq(*core.sequence());
          if (!buffer.goTo(buffer.start() + answer.size())) return ERR;
          TLOG_TRACE << name_ << " sendRecv() succeeded";
          return SUCCESS;
        }
        IBuffer in(buffer.start(), buffer.size());
        uint16_t got = 0;
        uint16_t rtag = sendTag;
        const result_t rr = recvForExchange(in, sendTag, rtag, &got);
        if (rr == SUCCESS) {
          if (!core.answers(got)) {
            TLOG_TRACE << name_ << " drop received packet with seq: " << got
                       << ", expect: " << *core.sequence();
            continue;
          }
          tag = rtag;
          setLatestSeq(got);
          if (!buffer.goTo(buffer.start() + in.used())) return ERR;
          TLOG_TRACE << name_ << " sendRecv() succeeded";
          return SUCCESS;
        }
        if (rr != NONE_AVAIL) {
          TLOG_TRACE << name_ << " recv() failed, res == " << rr;
          return rr;
        }
      }
      const ExchangeCore::Due due = core.due(clock_->nowMs());
      if (due == ExchangeCore::Due::kTimedOut) {
        TLOG_TRACE << name_ << " sendRecv() timeout  millisecXmit " << core.interval()
                   << " msecWait " << msecWait;
        return NONE_AVAIL;
      }
      if (due == ExchangeCore::Due::kResend) break;
      // An answer, a notification or a close ends the wait as it comes; otherwise the next
      // deadline does.
      wake_->waitUntil(seen, *clock_, Clock::fromMs(core.nextDeadline()));
    }
  }
}

std::shared_ptr<FramingStreamManager> Framing::getStreamManager() {
  std::lock_guard<std::mutex> lock(streamManagerMutex_);
  if (!streamManager_)
    streamManager_ = FramingStreamManagerCFactory::create(name_, clientRole_, clock_, settings_, executor());
  return streamManager_;
}

std::shared_ptr<FramingStreamManager> Framing::existingStreamManager() {
  std::lock_guard<std::mutex> lock(streamManagerMutex_);
  return streamManager_;
}

}  // namespace trelk
