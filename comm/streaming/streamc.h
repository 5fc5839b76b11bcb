#pragma once
// One reliable byte stream over a framing. It owns one control block of the stream engine and
// drives it under its mutex: received stream packets go in through put, the engine's packets go
// out on the framing, a pulse timer on the stream's clock runs the engine's timers, and the
// engine's event bits complete the waiting read, write and close. The stream runs on its
// framing's serial executor: the timers' handlers, the jobs of new requests and every completion
// run there, one at a time with the connection's other handlers. A completion is never run
// inside the call that started its request, nor with the mutex held: the executor's own handlers
// (a received packet, a timer, a request's job) run the completions they cause once they have let
// go of the mutex; any other call posts them to the executor. A completion
// handler must not block waiting for its own connection: nothing else of it runs meanwhile.
//
// Lifetime: made by create, held by shared pointers. From open until release the pending pulse
// wait holds the stream too; release ends the pulse. The framing is held weakly: its users keep
// it alive, and once it is gone every send fails.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/system/error_code.hpp>

#include "comm/framing/connection_settings.h"
#include "comm/streaming/stream_clock.h"
#include "comm/streaming/streaming_interface.h"
#include "util/object_tracker.h"
#include "utrelk/src/utrelk/utrelk_stream.h"

namespace trelk {

class Framing;
class Packet;

namespace test {
class StreamCAccess;
}

class StreamC : public StreamingInterface, public std::enable_shared_from_this<StreamC> {
 public:
  // Registers the stream with the stream registry and with the framing's stream manager; empty
  // without a framing. Its open takes the retransmission timing from `settings`; its pulse and
  // the engine's stamps for it run on `clock`.
  static std::shared_ptr<StreamC> create(
      std::shared_ptr<Framing> framing, uint16_t tag,
      ConnectionSettingsSource settings = configurationSettings(),
      std::shared_ptr<Clock> clock = realClock());
  ~StreamC() override;
  StreamC(const StreamC&) = delete;
  StreamC& operator=(const StreamC&) = delete;

  // Starts the opening handshake (the SYN) and the pulse. Refused for an empty configuration.
  void open(std::shared_ptr<FramingStreamConfig> config);
  // One received stream packet for this stream's tag.
  void put(std::shared_ptr<Packet> packet);

  // Called by the engine, through its platform functions, with the mutex held.
  [[nodiscard]] bool buildAndSendPacket(uint8_t type, uint32_t sequence, const uint8_t* options,
                                        size_t optionsLength, const uint8_t* data, uint16_t dataLength,
                                        const trelk_stream_sack_data* sack);
  bool initBuffers();
  bool isConnectionReliable();
  void accept() {}
  void reset() {}

  result_t send(const uint8_t* data, size_t length, size_t& sent) override;
  result_t recv(uint8_t* buffer, size_t length, size_t& received) override;
  void asyncReadSome(uint8_t* buffer, size_t length, IoHandler handler) override;
  void asyncWriteSome(const uint8_t* data, size_t length, IoHandler handler) override;
  void asyncWriteAll(const uint8_t* data, size_t length, IoHandler handler) override;
  void asyncClose(CloseHandler handler) override;
  bool available() override;
  bool close() override;
  bool forceClose() override;
  bool closeWrite() override;
  bool isOpen() override;
  bool isClosed() override;
  bool isWriteable() override;
  void release() override;
  uint16_t getTag() override;

  // The key of this stream in the stream registry.
  trelk_stream_s* controlBlock() { return &block_; }

  // The most a pulse waits; a longer wait is an error and becomes 100 ms.
  static constexpr int64_t kMaxPulseMs = 5500;
  static constexpr int kPulseMs = 5000;
  // An idle stream's pulse: nothing of the stream is timed, so it only keeps the wait (and the
  // stream) until release.
  static constexpr int kSleepMs = 3600 * 1000;

 private:
  friend class test::StreamCAccess;

  // The mutex, with the engine's stamps on this stream's clock while it is held.
  class Locked {
   public:
    explicit Locked(StreamC& stream) : lock_(stream.mutex_), stamps_(*stream.clock_) {}

   private:
    std::lock_guard<std::mutex> lock_;
    StampClockScope stamps_;
  };

  // Completions that a handler of the executor runs itself once it has let go of the mutex,
  // instead of posting each: it is not the call that started them, and nothing of the connection
  // runs meanwhile.
  using Ready = std::vector<std::function<void()>>;
  class Collecting {
   public:
    // Under the mutex. Collects only on the executor; elsewhere completions are posted.
    Collecting(StreamC& stream, Ready& ready) : stream_(stream) {
      if (stream_.executor_.running_in_this_thread()) stream_.ready_ = &ready;
    }
    ~Collecting() { stream_.ready_ = nullptr; }

   private:
    StreamC& stream_;
  };
  static void run(Ready& ready);

  StreamC(std::shared_ptr<Framing> framing, uint16_t tag, ConnectionSettingsSource settings,
          std::shared_ptr<Clock> clock);
  void putInto(const std::shared_ptr<Packet>& packet, Ready& ready);
  // The shared pointer's deleter: leaves the registry and the manager's tag map, then deletes.
  static void deleter(StreamC* stream);
  void selfDestruct();
  void freeSendSegments();

  // The requested configuration and the driver's settings into the control block.
  void configureLocked(const FramingStreamConfig& config);
  // Pulse time now, then one wait on the pulse timer.
  void startPulseLocked();
  void waitPulseLocked();
  // aborted: a wait cut short by a new pulse time or by release (it only looks and waits on).
  void onTimedEvent(bool aborted);
  // The pulse's new expiry; a wait cut short by it runs at once as an aborted one.
  void resetStreamPulseLocked();
  void kickLocked();
  // Nothing queued, unacknowledged or timed (noEvent: the engine named no next event): only a
  // packet or the application can give the stream work.
  bool idleLocked(bool noEvent) const;
  // An idle stream's pulse waits kSleepMs instead of kPulseMs.
  void sleepPulseLocked();
  // Moves the pulse to the engine's next event when that is sooner than its wait.
  void aimPulseLocked();
  // Ends every operation on the control block.
  void checkTimersAndEventsLocked();
  void checkEventsLocked();
  void readSomeData();
  void writeSomeData();
  void readLocked();
  void writeLocked();
  // Hands a waiting request its result once bytes moved or the engine gave a hint.
  void completeLocked(IoHandler& slot, size_t n, utrelk_stream_hint hint);
  // Stores a request (a replaced one completes with operation-aborted) and posts its job.
  void storeLocked(IoHandler& slot, IoHandler handler, void (StreamC::*job)());
  void startWriteSomeOfAll(const uint8_t* data, size_t length, size_t done, IoHandler handler);
  void writeSomeOfAllHandler(const boost::system::error_code& error, size_t n, const uint8_t* data,
                             size_t length, size_t done, IoHandler handler);
  [[nodiscard]] bool readWindow(const uint8_t* bytes, uint16_t length, trelk_win_info* window);
  // 0 of the engine's category after an orderly end, "Connection aborted" after an abort.
  boost::system::error_code closeResultLocked() const;

  void postIo(IoHandler handler, const boost::system::error_code& error, size_t count);
  void postClose(CloseHandler handler, const boost::system::error_code& error);

  trelk_stream_s block_;
  std::mutex mutex_;
  std::vector<trelk_stream_xmit_buffer> xmitRecords_;
  std::vector<trelk_stream_recv_buffer> recvRecords_;
  std::vector<uint8_t> recvArea_;
  std::weak_ptr<Framing> framing_;
  bool released_ = false;
  const std::shared_ptr<Clock> clock_;
  const SerialExecutor executor_;  // the framing's
  const std::unique_ptr<Timer> pulse_;
  const std::unique_ptr<Timer> kick_;  // runs a wait the pulse's reset cut short
  IoHandler readHandler_;
  uint8_t* readBuffer_ = nullptr;
  size_t readLength_ = 0;
  IoHandler writeHandler_;
  const uint8_t* writeData_ = nullptr;
  size_t writeLength_ = 0;
  CloseHandler closeHandler_;
  Ready* ready_ = nullptr;  // set by Collecting, under the mutex
  trelk_clock_stamp pulseTime_ = 0;
  bool pulsing_ = false;  // a pulse wait was started and release has not ended it
  const ConnectionSettingsSource settings_;
  ObjectTracker tracker_;
};

}  // namespace trelk
