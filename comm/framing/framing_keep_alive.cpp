#include "comm/framing/framing_keep_alive.h"

#include <chrono>
#include <utility>

#include "base/log.h"

TRELK_LOG_REGISTER(FRAMING)

namespace trelk {

std::shared_ptr<FramingKeepAlive> FramingKeepAlive::create(const std::string& name,
                                                           std::weak_ptr<KeepAliveTarget> framing,
                                                           std::shared_ptr<Clock> clock,
                                                           boost::optional<SerialExecutor> executor) {
  return std::make_shared<FramingKeepAlive>(Key(), name, std::move(framing), std::move(clock),
                                            std::move(executor));
}

namespace {
std::unique_ptr<Timer> timerOn(Clock& clock, const boost::optional<SerialExecutor>& executor) {
  return executor ? clock.makeTimer(*executor) : clock.makeTimer();
}
}  // namespace

FramingKeepAlive::FramingKeepAlive(Key, const std::string& name,
                                   std::weak_ptr<KeepAliveTarget> framing,
                                   std::shared_ptr<Clock> clock,
                                   boost::optional<SerialExecutor> executor)
    : name_(name),
      clock_(clock ? std::move(clock) : realClock()),
      inactivity_(timerOn(*clock_, executor)),
      heartbeat_(timerOn(*clock_, executor)),
      framing_(std::move(framing)) {}

FramingKeepAlive::~FramingKeepAlive() = default;

KeepAliveCore::Ms FramingKeepAlive::now() const {
  return static_cast<KeepAliveCore::Ms>(clock_->nowMs());
}

void FramingKeepAlive::encodeCommand(uint32_t counter, uint8_t (&command)[8]) {
  const uint32_t code = KeepAliveCore::kKeepAliveCommand;
  for (int i = 0; i < 4; ++i) {
    command[i] = static_cast<uint8_t>(code >> (24 - 8 * i));
    command[4 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
  }
}

void FramingKeepAlive::startKeepAlive(unsigned interval, unsigned timeOut) {
  if (interval == 0) {
    TLOG_INFO << name_ << " Start Packet Framing with KeepAlive sending/checking disabled";
    return;
  }
  if (!KeepAliveCore::sensibleValues(interval, timeOut))
    TLOG_WARN << name_ << " keepAliveTimeOut and keepAliveInterval values may create connection problems" << timeOut
              << " " << interval;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!core_.start(now(), interval, timeOut)) {
    TLOG_INFO << name_ << " Start Packet Framing with KeepAlive sending/checking disabled";
    return;
  }
  armInactivityLocked();
  armHeartbeatLocked();
  TLOG_INFO << name_ << " Start Packet Framing with KeepAlive-interval/timeout " << interval << "/" << timeOut
            << " msecs";
}

void FramingKeepAlive::stop() {
  stopped_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  core_.stop();
  inactivity_->cancel();
  heartbeat_->cancel();
}

void FramingKeepAlive::armHeartbeatLocked() {
  heartbeat_->expireAt(Clock::fromMs(static_cast<int64_t>(core_.heartbeatDue())));
  std::shared_ptr<FramingKeepAlive> self = shared_from_this();
  heartbeat_->wait([self]() { self->keepaliveHandler(); });
}

void FramingKeepAlive::armInactivityLocked() {
  inactivityArmedFor_ = core_.inactivityDue();
  inactivity_->expireAt(Clock::fromMs(static_cast<int64_t>(inactivityArmedFor_)));
  std::shared_ptr<FramingKeepAlive> self = shared_from_this();
  inactivity_->wait([self]() { self->timeoutHandler(); });
}

void FramingKeepAlive::keepaliveHandler() {
  if (stopped_) return;
  bool send;
  uint32_t counter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send = core_.heartbeat();
    counter = core_.counter();
  }
  FramingCodes::result_t result = FramingCodes::SUCCESS;
  if (send) result = sendKeepAlive(counter);
  onKeepAliveHeartBeat();
  std::lock_guard<std::mutex> lock(mutex_);
  core_.heartbeatDone(now(), result != FramingCodes::SUCCESS && result != FramingCodes::SEND_BUSY);
  if (core_.heartbeatRunning() && !stopped_) armHeartbeatLocked();
}

FramingCodes::result_t FramingKeepAlive::sendKeepAlive(uint32_t counter) {
  uint8_t command[8];
  encodeCommand(counter, command);
  std::shared_ptr<KeepAliveTarget> framing = framing_.lock();
  if (!framing) {
    stop();
    return FramingCodes::SEND_FAIL;
  }
  return framing->sendKeepAliveCommand(command);
}

void FramingKeepAlive::timeoutHandler() {
  if (stopped_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Receipts only move the deadline; the timer waits on for the one they left.
    if (core_.inactivityDue() > now()) {
      if (!stopped_) armInactivityLocked();
      return;
    }
  }
  active_ = false;
  TLOG_TRACE << name_ << " Packet Framing no longer active due to inactivity";
  onKeepAliveTimeOut();
}

void FramingKeepAlive::registerReceiving() {
  std::lock_guard<std::mutex> lock(mutex_);
  core_.registerReceiving(now());
  if (core_.timeOut() != 0) {
    // Deadlines only move later, but for the first receipt after the start's longer grace.
    if (core_.inactivityDue() < inactivityArmedFor_ && !stopped_) armInactivityLocked();
    TLOG_M(FRAMING, ::trelk::LogMask::USER3)
        << name_ << " RECV TIME " << "??" << ", msecs passed " << core_.timeOut();
  }
}

void FramingKeepAlive::registerSending() {
  std::lock_guard<std::mutex> lock(mutex_);
  core_.registerSending();
}

bool FramingKeepAlive::enabledKeepAlive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return core_.enabled();
}

bool FramingKeepAlive::activeKeepAlive() const { return enabledKeepAlive() && active_; }

void FramingKeepAlive::onKeepAliveHeartBeat() {
  if (std::shared_ptr<KeepAliveTarget> framing = framing_.lock()) framing->onKeepAliveHeartBeat();
}

void FramingKeepAlive::onKeepAliveTimeOut() {
  if (std::shared_ptr<KeepAliveTarget> framing = framing_.lock()) framing->onKeepAliveTimeOut();
}

}  // namespace trelk
