#pragma once
// The stream engine's platform for its tests and fuzz target: a settable clock, a record of every
// window sent, switchable failures, captured log lines, and an in-memory link between two engines
// with seeded loss, reordering and duplication. One process-wide instance; fixtures call reset().
// It defines every platform function of utrelk_stream_platform.h, so a program links it instead of
// the framing layer, never beside it. It needs no test framework: what goes wrong inside it is
// reported to the fault handler.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "utrelk/src/utrelk/utrelk_stream.h"
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace trelk::test {

struct SentWindow {
  const trelk_stream_s* block;
  trelk_win_info window;       // as the peer decodes it
  std::vector<uint8_t> bytes;  // the WINDOW bytes
  trelk_stream_sack_data sack;
  std::vector<uint8_t> data;
};

struct StreamNotices {
  int accepts = 0;
  int resets = 0;
  int endStats = 0;
};

class FakeStreamPlatform {
 public:
  void reset();

  trelk_clock_stamp now = 100000;
  void advance(uint64_t ms) { now += ms; }

  int failNextSends = 0;  // that many sends fail, then sends succeed again
  bool failAlloc = false;
  bool canAlloc = true;
  bool reliable = false;
  bool provideBuffers = true;
  bool recordSent = true;
  std::vector<SentWindow> sent;
  // Called for every window that was sent (after it was recorded).
  std::function<void(const SentWindow&)> onSend;

  long liveSegments = 0;  // send segments allocated and not yet freed
  std::map<const trelk_stream_s*, StreamNotices> notices;

  bool captureLog = true;
  std::vector<std::pair<int, std::string>> logLines;
  size_t countLog(const std::string& needle) const;
  size_t countSent(uint8_t type) const;

  // Receive slots and send records handed to a block by utrelk_stream_init_buffers.
  struct Buffers {
    std::vector<trelk_stream_xmit_buffer> xmit;
    std::vector<trelk_stream_recv_buffer> recv;
    std::vector<std::unique_ptr<uint8_t[]>> areas;
  };
  std::map<const trelk_stream_s*, Buffers> buffers;
};

FakeStreamPlatform& fakePlatform();

// Told of every fault the fake notices itself: a window it sent that does not decode, a link
// delivery that does not decode, a handshake that did not open. The default prints the fault and
// aborts; a test program reports it as a test failure instead. Not touched by reset().
using FaultHandler = std::function<void(const std::string& what)>;
void setFaultHandler(FaultHandler handler);
void fault(const std::string& what);

// A requested configuration as the tests use it unless they say otherwise.
trelk_stream_config testConfig(uint16_t window = 8, uint16_t packetSize = 1000, bool wsrf = false);
// A fresh control block with the configuration and the driver's settings filled in.
void initBlock(trelk_stream_s& block, const trelk_stream_config& cfg, uint16_t tag = 0x1001);

// Hands one received window to the engine, with data and no SACK pairs unless given.
void feed(trelk_stream_s& block, uint8_t type, uint32_t seq, uint32_t ack, uint16_t advertised = 0,
          const std::vector<uint8_t>& data = {}, const trelk_stream_sack_data* sack = nullptr);
// A SYN|ACK (or SYN) as a peer with configuration `peer` sends it.
trelk_win_info synWindow(uint8_t type, uint32_t seq, uint32_t ack, const trelk_stream_config& peer);
// Opens `block` as initiator and completes the handshake with a peer of the same configuration
// whose first sequence number is `peerFirstSeq`; the sent-window record is cleared afterwards.
void openInitiator(trelk_stream_s& block, const trelk_stream_config& cfg, uint32_t peerFirstSeq = 30);

// Two engines joined by a lossy link. The initiator opens, the other answers from ST_IDLE.
class StreamPair {
 public:
  struct LinkOptions {
    uint32_t seed = 1;
    double loss = 0.0;
    double duplicate = 0.0;
    uint32_t latencyMs = 5;
    uint32_t jitterMs = 0;  // extra random delay: reordering
    bool blackHole = false;
  };

  StreamPair(const trelk_stream_config& initiatorCfg, const trelk_stream_config& answererCfg);
  ~StreamPair();
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;

  trelk_stream_s a;  // initiator
  trelk_stream_s b;  // answerer
  LinkOptions link;
  // Changes what passes between the engines just before delivery (forged acks and the like).
  std::function<void(const trelk_stream_s* to, trelk_win_info& window)> tamper;

  // Advances the clock 1 ms at a time for `ms`, delivering what is due and pulsing both engines
  // every `pulseMs`; `each` runs after every step. Stops early when `until` holds.
  void run(uint64_t ms, const std::function<bool()>& until = {}, const std::function<void()>& each = {});
  void open();
  size_t inFlight() const { return queue_.size(); }

 private:
  struct Packet {
    uint64_t deliverAt;
    uint64_t order;
    trelk_stream_s* to;
    SentWindow sent;
  };
  void enqueue(const SentWindow& w);
  void deliverDue();

  uint32_t pulseMs_ = 10;
  uint64_t order_ = 0;
  std::mt19937 rng_;
  bool seeded_ = false;
  std::deque<Packet> queue_;
};

}  // namespace trelk::test
