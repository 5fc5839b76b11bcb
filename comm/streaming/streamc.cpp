#include "comm/streaming/streamc.h"

#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_stream.h"
#include "comm/streaming/stream_singleton.h"
#include "comm/streaming/streamc_error.h"
#include "util/buffer.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace trelk {

namespace {

constexpr size_t kWindowBufferSize = 128;
constexpr int64_t kBadPulseFallbackMs = 100;

uint16_t keyAs16(int value) { return static_cast<uint16_t>(value); }
constexpr int64_t kTriesPerKeepAliveTimeOut = 3;
// The largest segment whose data datagram fits the UDP payload of a 1500-byte link over IPv6
// (1452 bytes): a data packet adds at most 128 bytes (packet header, WINDOW, four SACK pairs, IV,
// padding and integrity tag). A larger datagram is cut into IP fragments; one lost fragment loses
// it, and the fragments left waiting fill the receiver's reassembly memory until every datagram
// of the link is dropped for half a minute.
constexpr uint16_t kLargestUnfragmentedSegment = 1452 - 128;

uint16_t unfragmented(uint16_t packetSize) {
  return packetSize < kLargestUnfragmentedSegment ? packetSize : kLargestUnfragmentedSegment;
}

}  // namespace

std::shared_ptr<StreamC> StreamC::create(std::shared_ptr<Framing> framing, uint16_t tag,
                                         ConnectionSettingsSource settings,
                                         std::shared_ptr<Clock> clock) {
  TLOG_TRACE << "Creating streamc with tag " << tag;
  if (!framing) {
    TLOG_ERROR << "No framing for a stream with tag " << tag;
    return std::shared_ptr<StreamC>();
  }
  std::shared_ptr<StreamC> stream(new StreamC(framing, tag, std::move(settings), std::move(clock)),
                                  &StreamC::deleter);
  StreamSingleton::get().add(stream);
  if (std::shared_ptr<FramingStreamManager> manager = framing->getStreamManager()) manager->addStream(stream);
  return stream;
}

StreamC::StreamC(std::shared_ptr<Framing> framing, uint16_t tag, ConnectionSettingsSource settings,
                 std::shared_ptr<Clock> clock)
    : framing_(framing),
      clock_(clock ? std::move(clock) : realClock()),
      executor_(framing->executor()),
      pulse_(clock_->makeTimer(executor_)),
      kick_(clock_->makeTimer(executor_)),
      settings_(std::move(settings)),
      tracker_("trelk::StreamC") {
  utrelk_stream_init_data_structure(&block_);
  block_.streamTag = tag;
}

void StreamC::deleter(StreamC* stream) { stream->selfDestruct(); }

void StreamC::selfDestruct() {
  StreamSingleton::get().remove(&block_);
  if (std::shared_ptr<Framing> framing = framing_.lock()) {
    if (std::shared_ptr<FramingStreamManager> manager = framing->existingStreamManager()) {
      manager->removeStream(block_.streamTag);
    }
  }
  delete this;
}

StreamC::~StreamC() { freeSendSegments(); }

void StreamC::freeSendSegments() {
  // The engine allocates a segment per queued send and frees it when acknowledged; what it still
  // holds when its records go (replaced, or the stream destroyed) goes back to the heap here.
  for (trelk_stream_xmit_buffer& r : xmitRecords_) {
    if (r.data != nullptr) utrelk_stream_free_send_segment(r.data);
    r.data = nullptr;
  }
}

void StreamC::configureLocked(const FramingStreamConfig& c) {
  trelk_stream_config& r = block_.tcb.requestedCfg;
  // Asked for in the SYN options: the peer's segments are capped by the same negotiation.
  r.recvPacketSize = unfragmented(c.recvPacketSize);
  r.recvWinSize = c.recvWinSize;
  r.xmitPacketSize = unfragmented(c.xmitPacketSize);
  r.xmitWinSize = c.xmitWinSize;
  r.maxRetrans = c.maxRetrans;
  r.timeoutMsec = c.timeoutMsec;
  r.enableWSRF = c.enableWSRF;
  r.enableSACK = c.enableSACK;
  const ConnectionSettings settings = settings_();
  block_.initialTimeout = keyAs16(static_cast<int>(settings.streamDefaultTimeoutMsec));
  block_.minRetrans = keyAs16(static_cast<int>(settings.streamMinRetrans));
  block_.maxRetransmissionTime = keyAs16(static_cast<int>(settings.streamMaxRetransmissionTime));
  // A stream in back-off may be all that crosses the framing: its longest time-out stays at a
  // third of the keep-alive's, so that a run of losses leaves room for three tries, and their
  // acknowledgements, before the keep-alive calls the link silent and closes the framing.
  const int64_t underKeepAlive = settings.keepAliveTimeOutMs / kTriesPerKeepAliveTimeOut;
  if (underKeepAlive > 0 && underKeepAlive < block_.maxRetransmissionTime) {
    block_.maxRetransmissionTime = keyAs16(static_cast<int>(underKeepAlive));
  }
}

void StreamC::open(std::shared_ptr<FramingStreamConfig> config) {
  TLOG_TRACE << "StreamC::open";
  if (!config) {
    TLOG_ERROR << "Stream " << getTag() << " opened without a configuration";
    return;
  }
  const Locked lock(*this);
  configureLocked(*config);
  trelk_stream_tcb_open(&block_);
  startPulseLocked();
}

void StreamC::startPulseLocked() {
  if (pulsing_ || released_) return;
  pulsing_ = true;
  pulse_->expireAfter(std::chrono::milliseconds(0));
  waitPulseLocked();
}

void StreamC::waitPulseLocked() {
  std::shared_ptr<StreamC> self = shared_from_this();
  pulse_->wait([self]() { self->onTimedEvent(false); });
}

void StreamC::kickLocked() {
  std::shared_ptr<StreamC> self = shared_from_this();
  kick_->expireAfter(std::chrono::milliseconds(0));
  kick_->wait([self]() { self->onTimedEvent(true); });
}

void StreamC::onTimedEvent(bool aborted) {
  Ready ready;
  {
    const Locked lock(*this);
    const Collecting collecting(*this, ready);
    trelk_stream_tcb_check_xmit(&block_, true, false);
    checkEventsLocked();
    if (!released_) {
      if (!aborted) {
        trelkSetFutureStamp(&pulseTime_, kPulseMs);
        const trelk_clock_stamp noEvent = pulseTime_;
        trelk_stream_tcb_update_next_event(&block_, &pulseTime_);
        if (idleLocked(pulseTime_ == noEvent)) {
          sleepPulseLocked();
        } else {
          resetStreamPulseLocked();
        }
      }
      // The next wait starts under the mutex: the timer is shared with the refresh of other threads.
      waitPulseLocked();
    }
  }
  run(ready);
}

void StreamC::run(Ready& ready) {
  for (std::function<void()>& completion : ready) completion();
}

void StreamC::resetStreamPulseLocked() {
  const trelk_clock_stamp now = trelkGetStamp();
  int64_t d = trelkStampDiff(&pulseTime_, &now);
  if (d < 0) {
    TLOG_ERROR << "negative timeout " << d << "ms changing timeout to 100ms";
    d = kBadPulseFallbackMs;
  } else if (d > kMaxPulseMs) {
    TLOG_ERROR << "timeout too large " << d << " setting timeout to 100ms";
    d = kBadPulseFallbackMs;
  }
  // Cuts the outstanding wait short: it runs at once as an aborted wait and waits again on this
  // expiry.
  const bool cutShort = pulse_->waiting();
  pulse_->expireAfter(std::chrono::milliseconds(d));
  if (cutShort) kickLocked();
}

bool StreamC::idleLocked(bool noEvent) const {
  return noEvent && block_.tcb.xmitSeq == block_.tcb.xmitFirst;
}

void StreamC::sleepPulseLocked() {
  // The framing's keep-alive, not the stream, watches the link meanwhile; any packet or request
  // aims the pulse at its next event again.
  trelkSetFutureStamp(&pulseTime_, kSleepMs);
  pulse_->expireAfter(std::chrono::milliseconds(kSleepMs));
}

void StreamC::aimPulseLocked() {
  trelk_clock_stamp next;
  trelkSetFutureStamp(&next, kPulseMs);
  trelk_stream_tcb_update_next_event(&block_, &next);
  if (pulsing_ && !released_ && trelkStampLess(&next, &pulseTime_)) {
    // The pulse aims at the engine's next event; one already due runs at once.
    const trelk_clock_stamp now = trelkGetStamp();
    pulseTime_ = trelkStampLess(&next, &now) ? now : next;
    resetStreamPulseLocked();
  }
}

void StreamC::checkTimersAndEventsLocked() {
  aimPulseLocked();
  checkEventsLocked();
}

boost::system::error_code StreamC::closeResultLocked() const {
  return trelkError(block_.tcb.streamState == ST_CLOSED_ABORTED ? TrelkErrc::kConnectionAborted : TrelkErrc::kSuccess);
}

void StreamC::checkEventsLocked() {
  const uint8_t events = block_.events;
  if (events == 0) return;
  block_.events = 0;
  // A waiting request is served here, under the lock already held, and only its handler is
  // posted: one hand-off to the pool, not a job that posts it again. A request made later posts
  // its own job, so it never completes inside the call that made it.
  if ((events & (TRELK_EV_READABLE | TRELK_EV_READ_END | TRELK_EV_CLOSED)) && readHandler_) readLocked();
  if ((events & (TRELK_EV_WRITE_PROGRESS | TRELK_EV_WRITE_END | TRELK_EV_CLOSED)) && writeHandler_) writeLocked();
  if ((events & TRELK_EV_CLOSED) && closeHandler_) {
    CloseHandler handler = std::move(closeHandler_);
    closeHandler_ = nullptr;
    postClose(std::move(handler), closeResultLocked());
  }
}

// Posted from the executor itself this costs no wake-up: the strand runs it after the current
// handler, on the same thread.
void StreamC::postIo(IoHandler handler, const boost::system::error_code& error, size_t count) {
  auto completion = [handler = std::move(handler), error, count]() { handler(error, count); };
  if (ready_)
    ready_->push_back(std::move(completion));
  else
    boost::asio::post(executor_, std::move(completion));
}

void StreamC::postClose(CloseHandler handler, const boost::system::error_code& error) {
  auto completion = [handler = std::move(handler), error]() { handler(error); };
  if (ready_)
    ready_->push_back(std::move(completion));
  else
    boost::asio::post(executor_, std::move(completion));
}

void StreamC::readSomeData() {
  Ready ready;
  {
    const Locked lock(*this);
    const Collecting collecting(*this, ready);
    readLocked();
    aimPulseLocked();  // a read that opens the window has its announcement timed
  }
  run(ready);
}

void StreamC::writeSomeData() {
  Ready ready;
  {
    const Locked lock(*this);
    const Collecting collecting(*this, ready);
    writeLocked();
    aimPulseLocked();  // what was sent waits for its time-out, also on a sleeping pulse
  }
  run(ready);
}

void StreamC::readLocked() {
  if (!readHandler_) return;
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  const size_t n = utrelk_stream_read_buf(&block_, readBuffer_, readLength_, &hint);
  completeLocked(readHandler_, n, hint);
}

void StreamC::writeLocked() {
  if (!writeHandler_) return;
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  const size_t n = utrelk_stream_write(&block_, writeData_, writeLength_, &hint);
  completeLocked(writeHandler_, n, hint);
}

void StreamC::completeLocked(IoHandler& slot, size_t n, utrelk_stream_hint hint) {
  // Nothing moved and nothing wrong: the request waits for the next event.
  if (n == 0 && hint == UTRELK_HINT_OK) return;
  IoHandler handler = std::move(slot);
  slot = nullptr;
  postIo(std::move(handler), make_error_code(hint), n);
}

void StreamC::storeLocked(IoHandler& slot, IoHandler handler, void (StreamC::*job)()) {
  // A replaced request still completes, once.
  if (slot) postIo(std::move(slot), boost::asio::error::operation_aborted, 0);
  slot = std::move(handler);
  std::shared_ptr<StreamC> self = shared_from_this();
  boost::asio::post(executor_, [self, job]() { ((*self).*job)(); });
}

void StreamC::asyncReadSome(uint8_t* buffer, size_t length, IoHandler handler) {
  const Locked lock(*this);
  readBuffer_ = buffer;
  readLength_ = length;
  storeLocked(readHandler_, std::move(handler), &StreamC::readSomeData);
}

void StreamC::asyncWriteSome(const uint8_t* data, size_t length, IoHandler handler) {
  if (length == 0) {
    postIo(std::move(handler), make_error_code(UTRELK_HINT_OK), 0);
    return;
  }
  const Locked lock(*this);
  writeData_ = data;
  writeLength_ = length;
  storeLocked(writeHandler_, std::move(handler), &StreamC::writeSomeData);
}

void StreamC::asyncWriteAll(const uint8_t* data, size_t length, IoHandler handler) {
  startWriteSomeOfAll(data, length, 0, std::move(handler));
}

void StreamC::startWriteSomeOfAll(const uint8_t* data, size_t length, size_t done, IoHandler handler) {
  std::shared_ptr<StreamC> self = shared_from_this();
  asyncWriteSome(data + done, length - done,
                 [self, data, length, done, handler = std::move(handler)](
                     const boost::system::error_code& error, size_t n) mutable {
                   self->writeSomeOfAllHandler(error, n, data, length, done, std::move(handler));
                 });
}

void StreamC::writeSomeOfAllHandler(const boost::system::error_code& error, size_t n, const uint8_t* data,
                                    size_t length, size_t done, IoHandler handler) {
  const size_t total = done + n;
  if (error || total >= length) {
    handler(error, total);
    return;
  }
  startWriteSomeOfAll(data, length, total, std::move(handler));
}

void StreamC::asyncClose(CloseHandler handler) {
  {
    const Locked lock(*this);
    if (utrelk_stream_is_closed(&block_)) {
      postClose(std::move(handler), closeResultLocked());
    } else {
      if (closeHandler_) postClose(std::move(closeHandler_), boost::asio::error::operation_aborted);
      closeHandler_ = std::move(handler);
    }
  }
  (void)close();
}

namespace {
// A failed synchronous read or write as a framing result. The hints a read may give beside
// these (argument error, unable to acknowledge) are errors as well; any other is unexpected.
Framing::result_t failedResult(utrelk_stream_hint hint, bool reading) {
  switch (hint) {
    case UTRELK_HINT_CLOSED:
    case UTRELK_HINT_READ_WRITE_ERROR:
      return Framing::CLOSED;
    case UTRELK_HINT_INVALID_STREAM:
      return Framing::ERR;
    case UTRELK_HINT_ARGUMENT_ERROR:
    case UTRELK_HINT_UNABLE_TO_ACK:
      if (reading) return Framing::ERR;
      break;
    default:
      break;
  }
  TLOG_ERROR << "invalid error code returned";
  return Framing::ERR;
}
}  // namespace

StreamingInterface::result_t StreamC::send(const uint8_t* data, size_t length, size_t& sent) {
  const Locked lock(*this);
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  const size_t n = utrelk_stream_write(&block_, data, length, &hint);
  result_t result = Framing::SUCCESS;
  if (hint == UTRELK_HINT_OK) {
    sent = n;
  } else {
    result = failedResult(hint, false);
  }
  checkTimersAndEventsLocked();
  return result;
}

StreamingInterface::result_t StreamC::recv(uint8_t* buffer, size_t length, size_t& received) {
  const Locked lock(*this);
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  const size_t n = utrelk_stream_read_buf(&block_, buffer, length, &hint);
  result_t result = Framing::SUCCESS;
  if (hint == UTRELK_HINT_OK) {
    received = n;
    if (n == 0) result = Framing::NONE_AVAIL;
  } else {
    result = failedResult(hint, true);
  }
  checkTimersAndEventsLocked();
  return result;
}

bool StreamC::available() {
  const Locked lock(*this);
  const uint8_t* data = nullptr;
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  const size_t n = utrelk_stream_read(&block_, &data, &hint);
  return n > 0 && hint == UTRELK_HINT_OK;
}

bool StreamC::close() {
  const Locked lock(*this);
  const bool result = utrelk_stream_close(&block_);
  checkTimersAndEventsLocked();
  return result;
}

bool StreamC::forceClose() {
  const Locked lock(*this);
  const bool result = utrelk_stream_force_close(&block_);
  checkTimersAndEventsLocked();
  return result;
}

bool StreamC::closeWrite() { return close(); }

bool StreamC::isOpen() {
  const Locked lock(*this);
  return utrelk_stream_is_open(&block_);
}

bool StreamC::isClosed() {
  const Locked lock(*this);
  return utrelk_stream_is_closed(&block_);
}

bool StreamC::isWriteable() {
  const Locked lock(*this);
  return utrelk_stream_is_writeable(&block_);
}

void StreamC::release() {
  const Locked lock(*this);
  released_ = true;
  if (pulse_->waiting()) {
    pulse_->cancel();
    kickLocked();
  }
  checkTimersAndEventsLocked();
}

uint16_t StreamC::getTag() {
  const Locked lock(*this);
  return block_.streamTag;
}

void StreamC::put(std::shared_ptr<Packet> packet) {
  Ready ready;
  putInto(packet, ready);
  run(ready);
}

void StreamC::putInto(const std::shared_ptr<Packet>& packet, Ready& ready) {
  if (!packet) return;
  const Payloads& payloads = packet->payloads();
  std::shared_ptr<PayloadWindow> window = payloads.getPayloadTyped<PayloadWindow>(Payload::WINDOW);
  if (!window) return;
  std::shared_ptr<PayloadSack> sackPayload = payloads.getPayloadTyped<PayloadSack>(Payload::SACK);
  std::shared_ptr<PayloadCrypto> crypto = payloads.getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
  std::shared_ptr<std::vector<uint8_t>> data = crypto ? crypto->getData() : nullptr;

  const Locked lock(*this);
  const Collecting collecting(*this, ready);
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!window->getWindowInfo(bytes, length)) length = 0;
  trelk_stream_sack_data sack;
  std::memset(&sack, 0, sizeof sack);
  if (sackPayload) {
    std::vector<PayloadSack::Range> pairs;
    if (sackPayload->getSack(pairs)) {
      for (const PayloadSack::Range& r : pairs) {
        if (sack.count == TRELK_STREAM_SACK_MAX) break;
        sack.pairs[sack.count].start = r.first;
        sack.pairs[sack.count].end = r.second;
        ++sack.count;
      }
    }
  }
  trelk_win_info info;
  std::memset(&info, 0, sizeof info);
  if (length > 0xFFFF || !readWindow(bytes, static_cast<uint16_t>(length), &info)) {
    TLOG_ERROR << "cannot read window";
    return;
  }
  const uint8_t* dataBytes = data && !data->empty() ? data->data() : nullptr;
  const uint32_t dataLength = data ? static_cast<uint32_t>(data->size()) : 0;
  trelk_stream_tcb_event(&block_, &info, dataBytes, dataLength, &sack);
  checkTimersAndEventsLocked();
}

bool StreamC::readWindow(const uint8_t* bytes, uint16_t length, trelk_win_info* window) {
  if (!trelk_stream_read_window(bytes, length, window)) return false;
  if ((window->type & TRELK_WIN_SYN) != 0) return true;
  if (window->idCP != block_.idCP || window->idSP != block_.idSP) {
    TLOG_TRACE << "type: " << static_cast<unsigned>(window->type) << ", illegal stream id (" << window->idCP
               << "," << window->idSP << ", expect (" << block_.idCP << "," << block_.idSP << ")";
  }
  return true;
}

bool StreamC::buildAndSendPacket(uint8_t type, uint32_t sequence, const uint8_t* options,
                                 size_t optionsLength, const uint8_t* data, uint16_t dataLength,
                                 const trelk_stream_sack_data* sack) {
  const uint32_t ack = utrelk_stream_ack_number_to_send(&block_.tcb);
  const uint16_t advertised = utrelk_stream_advertised_window_size(&block_.tcb);
  trelkSetFutureStamp(&block_.tcb.ackStamp, 2 * static_cast<int>(block_.tcb.cfg.timeoutMsec));

  uint8_t windowBytes[kWindowBufferSize];
  OBuffer out(windowBytes, sizeof windowBytes);
  bool ok = out.write(type) && out.write(static_cast<uint8_t>(1)) && out.write(block_.idCP) &&
            out.write(block_.idSP) && out.write(sequence) && out.write(ack);
  if (ok && type == TRELK_WIN_ACK) ok = out.write(advertised);
  if (ok && optionsLength > 0) ok = options != nullptr && out.write(options, optionsLength);
  if (!ok) {
    TLOG_ERROR << "Stream " << block_.streamTag << ": window does not fit";
    return false;
  }
  SentPayloads sent;
  Framing::Payloads& payloads = sent.list();
  payloads.push_back(StreamSingleton::get().makeWindow(windowBytes, out.used()));
  if (sack != nullptr && sack->count > 0) {
    PayloadSack::Range pairs[TRELK_STREAM_SACK_MAX];
    const uint8_t count = sack->count < TRELK_STREAM_SACK_MAX ? sack->count : uint8_t(TRELK_STREAM_SACK_MAX);
    for (uint8_t i = 0; i < count; ++i) pairs[i] = PayloadSack::Range(sack->pairs[i].start, sack->pairs[i].end);
    payloads.push_back(std::make_shared<PayloadSack>(pairs, count));
  }
  OBuffer body(data, data != nullptr ? dataLength : 0);
  body.iSkip(body.size());

  std::shared_ptr<Framing> framing = framing_.lock();
  if (!framing) {
    TLOG_TRACE << "Framing is gone.";
    return false;
  }
  if (framing->send(body, block_.streamTag, true, payloads) != Framing::SUCCESS) {
    TLOG_TRACE << "Could not send packet, probably because of network congestion";
    return false;
  }
  block_.tcb.ackSent = ack;
  ++block_.stats.sentPackets;
  return true;
}

bool StreamC::initBuffers() {
  const trelk_stream_config& cfg = block_.tcb.cfg;
  freeSendSegments();
  xmitRecords_.assign(cfg.xmitWinSize, trelk_stream_xmit_buffer());
  std::memset(xmitRecords_.data(), 0, xmitRecords_.size() * sizeof(trelk_stream_xmit_buffer));
  recvRecords_.assign(cfg.recvWinSize, trelk_stream_recv_buffer());
  std::memset(recvRecords_.data(), 0, recvRecords_.size() * sizeof(trelk_stream_recv_buffer));
  recvArea_.assign(static_cast<size_t>(cfg.recvPacketSize) * cfg.recvWinSize, 0);
  for (size_t i = 0; i < recvRecords_.size(); ++i) {
    recvRecords_[i].data = recvArea_.data() + i * cfg.recvPacketSize;
  }
  block_.tcb.xmitBuffers = xmitRecords_.empty() ? nullptr : xmitRecords_.data();
  block_.tcb.recvBuffers = recvRecords_.empty() ? nullptr : recvRecords_.data();
  return true;
}

bool StreamC::isConnectionReliable() {
  std::shared_ptr<Framing> framing = framing_.lock();
  return framing && framing->isReliable();
}

}  // namespace trelk
