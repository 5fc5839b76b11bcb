// The stream engine's fake platform.
#include "support/stream_fake/stream_fake.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trelk::test {

FakeStreamPlatform& fakePlatform() {
  static FakeStreamPlatform platform;
  return platform;
}

namespace {
// Built on first use, so a handler may be set even during static initialisation in another source
// file. It starts empty, which is what fault() tests before falling back to print and abort.
FaultHandler& faultHandler() {
  static FaultHandler handler;
  return handler;
}
}  // namespace

void setFaultHandler(FaultHandler handler) { faultHandler() = std::move(handler); }

// With a handler installed this returns, so callers carry on after a fault: deliverDue() drops the
// packet and takes the next, openInitiator() still clears its records.
void fault(const std::string& what) {
  if (faultHandler()) {
    faultHandler()(what);
    return;
  }
  std::fprintf(stderr, "stream fake: %s\n", what.c_str());
  std::abort();
}

// Clearing `buffers` frees the memory that utrelk_stream_init_buffers() handed to the blocks, so
// call this only when no block will use its buffers again. It also unhooks a living StreamPair
// from the link, and a segment freed afterwards drives liveSegments below zero.
void FakeStreamPlatform::reset() {
  now = 100000;
  failNextSends = 0;
  failAlloc = false;
  canAlloc = true;
  reliable = false;
  provideBuffers = true;
  recordSent = true;
  sent.clear();
  onSend = nullptr;
  liveSegments = 0;
  notices.clear();
  captureLog = true;
  logLines.clear();
  buffers.clear();
}

size_t FakeStreamPlatform::countLog(const std::string& needle) const {
  return static_cast<size_t>(std::count_if(logLines.begin(), logLines.end(), [&](const auto& l) {
    return l.second.find(needle) != std::string::npos;
  }));
}

size_t FakeStreamPlatform::countSent(uint8_t type) const {
  return static_cast<size_t>(
      std::count_if(sent.begin(), sent.end(), [&](const SentWindow& w) { return w.window.type == type; }));
}

trelk_stream_config testConfig(uint16_t window, uint16_t packetSize, bool wsrf) {
  trelk_stream_config cfg{};
  cfg.recvPacketSize = cfg.xmitPacketSize = packetSize;
  cfg.recvWinSize = cfg.xmitWinSize = window;
  cfg.maxRetrans = 5;
  cfg.timeoutMsec = 100;
  cfg.enableWSRF = wsrf ? 1 : 0;
  cfg.enableSACK = 1;
  return cfg;
}

void initBlock(trelk_stream_s& block, const trelk_stream_config& cfg, uint16_t tag) {
  utrelk_stream_init_data_structure(&block);
  block.streamTag = tag;
  block.tcb.requestedCfg = cfg;
  block.initialTimeout = 200;
  block.minRetrans = 3;
  block.maxRetransmissionTime = 16000;
}

// The ids are copied from the block itself, so the window carries whatever ids the block currently
// holds. Fields not set here stay zero, and empty data is passed as a null pointer with length 0.
void feed(trelk_stream_s& block, uint8_t type, uint32_t seq, uint32_t ack, uint16_t advertised,
          const std::vector<uint8_t>& data, const trelk_stream_sack_data* sack) {
  trelk_win_info w{};
  w.type = type;
  w.version = 1;
  w.idCP = block.idCP;
  w.idSP = block.idSP;
  w.seq = seq;
  w.ack = ack;
  w.advertisedWindow = advertised;
  const trelk_stream_sack_data none{};
  trelk_stream_tcb_event(&block, &w, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
                         sack != nullptr ? sack : &none);
}

// If the peer receives 8 windows and sends 4, the result has xmitWinSize 8 and recvWinSize 4.
trelk_win_info synWindow(uint8_t type, uint32_t seq, uint32_t ack, const trelk_stream_config& peer) {
  trelk_win_info w{};
  w.type = type;
  w.version = 1;
  w.seq = seq;
  w.ack = ack;
  // As the receiver decodes it: the peer's receive sizes are what the receiver may send.
  w.xmitPacketSize = peer.recvPacketSize;
  w.xmitWinSize = peer.recvWinSize;
  w.recvPacketSize = peer.xmitPacketSize;
  w.recvWinSize = peer.xmitWinSize;
  w.maxRetrans = peer.maxRetrans;
  w.timeoutMsec = peer.timeoutMsec;
  w.enableWSRF = peer.enableWSRF;
  w.enableSACK = peer.enableSACK;
  return w;
}

// The order matters: open, one transmit check, then the answer, which goes straight to the engine
// without being encoded or passing through a link.
void openInitiator(trelk_stream_s& block, const trelk_stream_config& cfg, uint32_t peerFirstSeq) {
  initBlock(block, cfg);
  trelk_stream_tcb_open(&block);
  trelk_stream_tcb_check_xmit(&block, true, false);
  trelk_win_info synAck = synWindow(TRELK_WIN_SYN_ACK, peerFirstSeq, 11, cfg);
  synAck.idSP = 77;
  const trelk_stream_sack_data none{};
  trelk_stream_tcb_event(&block, &synAck, nullptr, 0, &none);
  if (block.tcb.streamState != ST_OPEN) {
    fault(std::string("the handshake left the initiator in ") + trelk_stream_state_name(&block));
  }
  // Log lines and pending events of the handshake go too, so later counts start from zero. Notices
  // and the block's statistics are kept.
  fakePlatform().sent.clear();
  fakePlatform().logLines.clear();
  block.events = 0;
}

StreamPair::StreamPair(const trelk_stream_config& initiatorCfg, const trelk_stream_config& answererCfg) {
  initBlock(a, initiatorCfg, 0x1001);
  initBlock(b, answererCfg, 0x1001);
  // There is a single onSend hook and it captures `this`, so only one pair can be linked at a
  // time; constructing a second takes the hook from the first.
  fakePlatform().onSend = [this](const SentWindow& w) { enqueue(w); };
}

StreamPair::~StreamPair() {
  // Unhooked before the release, so that a window sent while the blocks are released is not queued
  // for one of them.
  fakePlatform().onSend = nullptr;
  utrelk_stream_release(&a);
  utrelk_stream_release(&b);
}

void StreamPair::open() { trelk_stream_tcb_open(&a); }

void StreamPair::enqueue(const SentWindow& w) {
  // Seeding waits for the first window, so link.seed may be set after construction; changing it
  // later has no effect.
  if (!seeded_) {
    rng_.seed(link.seed);
    seeded_ = true;
  }
  trelk_stream_s* to = w.block == &a ? &b : &a;
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  // The coin lies in [0, 1), so a loss of 0 drops nothing. A black hole short-circuits the draw,
  // so switching it on also shifts the random sequence for the windows that follow.
  if (link.blackHole || coin(rng_) < link.loss) return;
  const int copies = coin(rng_) < link.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    // Each copy draws its own jitter, from 0 to jitterMs inclusive, so duplicates can arrive
    // apart. With latency 5 and jitter 3, a window sent at 100000 is due between 100005 and
    // 100008.
    const uint32_t jitter = link.jitterMs == 0 ? 0 : static_cast<uint32_t>(rng_() % (link.jitterMs + 1));
    queue_.push_back(Packet{fakePlatform().now + link.latencyMs + jitter, order_++, to, w});
  }
}

void StreamPair::deliverDue() {
  // Delivered in the order of their times, ties in the order sent; a jittered packet overtakes.
  for (;;) {
    // The search restarts for every packet because a delivery can queue replies. With zero latency
    // and jitter such a reply is due at once and is delivered in this same call.
    auto due = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->deliverAt > fakePlatform().now) continue;
      if (due == queue_.end() || it->deliverAt < due->deliverAt ||
          (it->deliverAt == due->deliverAt && it->order < due->order)) {
        due = it;
      }
    }
    if (due == queue_.end()) return;
    // Taken out of the queue before the engine sees it: the engine may send in response, and
    // enqueue() then grows the deque, which invalidates iterators into it.
    Packet p = std::move(*due);
    queue_.erase(due);
    trelk_win_info w{};
    // Decoded afresh from the bytes instead of reusing sent.window, so tamper() alters only this
    // delivery's copy and the sent record stays as it was.
    if (!trelk_stream_read_window(p.sent.bytes.data(), static_cast<uint16_t>(p.sent.bytes.size()), &w)) {
      fault("a window on the link does not decode");
      continue;
    }
    if (tamper) tamper(p.to, w);
    trelk_stream_tcb_event(p.to, &w, p.sent.data.empty() ? nullptr : p.sent.data.data(),
                           static_cast<uint32_t>(p.sent.data.size()), &p.sent.sack);
  }
}

// `until` is checked only at the end of a step, so at least 1 ms passes even if it already holds,
// unless `ms` is 0, when nothing runs.
void StreamPair::run(uint64_t ms, const std::function<bool()>& until, const std::function<void()>& each) {
  for (uint64_t step = 0; step < ms; ++step) {
    fakePlatform().advance(1);
    deliverDue();
    // Pulses follow the absolute clock, not the start of the run: a run starting at 100003 first
    // pulses at 100010, after that step's deliveries.
    if (fakePlatform().now % pulseMs_ == 0) {
      trelk_stream_tcb_check_xmit(&a, true, false);
      trelk_stream_tcb_check_xmit(&b, true, false);
    }
    if (each) each();
    if (until && until()) return;
  }
}

}  // namespace trelk::test

using trelk::test::fakePlatform;
using trelk::test::fault;
using trelk::test::SentWindow;

bool build_and_send_packet(trelk_stream_s* block, uint8_t type, uint32_t seq, const uint8_t* options,
                           size_t optionsLength, const uint8_t* data, uint16_t dataLength,
                           trelk_stream_sack_data* sack) {
  auto& fake = fakePlatform();
  // A forced failure returns before the block or the records change, and uses up one of the
  // requested failures.
  if (fake.failNextSends > 0) {
    --fake.failNextSends;
    return false;
  }
  SentWindow s{};
  s.block = block;
  trelk_win_info& w = s.window;
  w.type = type;
  w.version = 1;
  w.idCP = block->idCP;
  w.idSP = block->idSP;
  w.seq = seq;
  w.ack = utrelk_stream_ack_number_to_send(&block->tcb);
  // Other window types leave the advertised window at zero.
  if (type == TRELK_WIN_ACK) w.advertisedWindow = utrelk_stream_advertised_window_size(&block->tcb);
  uint8_t bytes[TRELK_WIN_MAX_LENGTH];
  uint16_t length = 0;
  if (!trelk_stream_encode_window(&w, bytes, &length)) return false;
  if (options != nullptr && optionsLength > 0) {
    // Options overwrite the area after the base header once the window is encoded, capped at the
    // SYN option length so they cannot run past it. Only the first `length` bytes are kept below.
    std::memcpy(bytes + TRELK_WIN_BASE_LENGTH, options, std::min<size_t>(optionsLength, TRELK_WIN_SYN_OPTIONS_LENGTH));
  }
  s.bytes.assign(bytes, bytes + length);
  // Record the window as the receiver sees it.
  if (!trelk_stream_read_window(bytes, length, &w)) fault("a window sent does not decode");
  if (sack != nullptr) s.sack = *sack;
  if (data != nullptr && dataLength > 0) s.data.assign(data, data + dataLength);
  // The acknowledgement state is updated before onSend runs, so the hook sees the block as it is
  // after the send. The stamp lies two timeouts ahead: a timeout of 100 at 100000 gives 100200.
  block->tcb.ackSent = w.ack;
  ++block->stats.sentPackets;
  block->tcb.ackStamp = fake.now + 2u * block->tcb.cfg.timeoutMsec;
  if (fake.recordSent) fake.sent.push_back(s);
  // This runs inside the engine's own send call. StreamPair therefore only queues the window here
  // and leaves delivery to run().
  if (fake.onSend) fake.onSend(s);
  return true;
}

// Sizes come from tcb.cfg, not requestedCfg, so that must be filled in first. A window of 8 with
// packets of 1000 gives eight receive slots of 1000 bytes each. Calling again for the same block
// frees the earlier buffers; with provideBuffers off, the block's pointers stay untouched.
void utrelk_stream_init_buffers(trelk_stream_s* block) {
  auto& fake = fakePlatform();
  if (!fake.provideBuffers) return;
  auto& b = fake.buffers[block];
  const trelk_stream_config& cfg = block->tcb.cfg;
  b.xmit.assign(cfg.xmitWinSize, trelk_stream_xmit_buffer{});
  b.recv.assign(cfg.recvWinSize, trelk_stream_recv_buffer{});
  b.areas.clear();
  for (auto& slot : b.recv) {
    b.areas.emplace_back(new uint8_t[cfg.recvPacketSize]);
    // The slot only borrows the area. The array stays put when `areas` grows, since only the
    // owning pointers move.
    slot.data = b.areas.back().get();
  }
  block->tcb.xmitBuffers = b.xmit.data();
  block->tcb.recvBuffers = b.recv.data();
}

void utrelk_stream_accept(trelk_stream_s* block) { ++fakePlatform().notices[block].accepts; }
void stream_reset(trelk_stream_s* block) { ++fakePlatform().notices[block].resets; }
bool utrelk_stream_is_connection_reliable(trelk_stream_s*) { return fakePlatform().reliable; }

void* utrelk_stream_alloc_send_segment(size_t size) {
  // A refused allocation is not counted, so liveSegments balances only against segments really
  // handed out.
  if (fakePlatform().failAlloc) return nullptr;
  ++fakePlatform().liveSegments;
  return std::malloc(size);
}

void utrelk_stream_free_send_segment(void* segment) {
  if (segment == nullptr) return;
  --fakePlatform().liveSegments;
  std::free(segment);
}

bool utrelk_stream_can_alloc_send_segment(void) { return fakePlatform().canAlloc; }

void utrelk_stream_send_stats(trelk_stream_s* block, int kind) {
  if (kind == 8) ++fakePlatform().notices[block].endStats;
}

trelk_clock_stamp trelkGetStamp(void) { return fakePlatform().now; }
// Stamps count milliseconds, so a negative `ms` gives a past stamp: -5 at 100000 is 99995.
void trelkSetFutureStamp(trelk_clock_stamp* stamp, int ms) { *stamp = fakePlatform().now + static_cast<int64_t>(ms); }
// A stamp equal to the current time counts as passed.
bool trelkIsStampPassed(const trelk_clock_stamp* stamp) { return *stamp <= fakePlatform().now; }
bool trelkStampLess(const trelk_clock_stamp* a, const trelk_clock_stamp* b) { return *a < *b; }
bool trelkStampLessOrEqual(const trelk_clock_stamp* a, const trelk_clock_stamp* b) { return !(*b < *a); }
int64_t trelkStampDiff(const trelk_clock_stamp* a, const trelk_clock_stamp* b) { return static_cast<int64_t>(*a - *b); }
// Stamps are already in milliseconds, so no conversion is needed.
int32_t trelkStampDiff2ms(int32_t difference) { return difference; }
void trelk_update_min_stamp(trelk_clock_stamp* a, const trelk_clock_stamp* b) { *a = std::min(*a, *b); }

namespace {
// Text beyond 1023 characters is cut off. A formatting error still adds a line, with empty text,
// so the number of lines matches the number of calls.
void capture(int level, const char* format, va_list args) {
  auto& fake = fakePlatform();
  if (!fake.captureLog) return;
  char text[1024];
  if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  fake.logLines.emplace_back(level, text);
}
}  // namespace

void stream_log(int level, const char*, unsigned, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(level, format, args);
  va_end(args);
}

// Only the formatted message is kept; the buffer's bytes are ignored.
void stream_log_buffer(int level, const char*, unsigned, const uint8_t*, size_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(level, format, args);
  va_end(args);
}

// Recorded at level 1 and then returns, so the caller continues after a fatal message.
void stream_log_fatal(const char*, unsigned, const char* format, ...) {
  va_list args;
  va_start(args, format);
  capture(1, format, args);
  va_end(args);
}
