#pragma once
// Helpers shared by the engine's files; none of them leaves the engine.
#include "utrelk/src/utrelk/utrelk_stream_platform.h"
#include "utrelk/src/utrelk/utrelk_stream.h"

#define UTRELK_LOG(level, ...) stream_log((level), __FILE__, __LINE__, __VA_ARGS__)

namespace utrelk {

// Engine log levels.
enum : int { kError = 2, kWarning = 4, kInfo = 8, kPacket = 16, kDetail = 32, kDump = 64 };

#define UTRELK_HIDDEN __attribute__((visibility("hidden")))

// The one place that changes streamState: logs the change, and on entry into a closed state
// sets event 0x10 and reports the stream's end.
UTRELK_HIDDEN void changeState(trelk_stream_s* block, uint32_t state);
// Sends a RST with sequence number xmitSeq, logged like every reset this side sends.
UTRELK_HIDDEN void sendReset(trelk_stream_s* block);
UTRELK_HIDDEN trelk_clock_stamp now();
UTRELK_HIDDEN trelk_clock_stamp future(int milliseconds);
UTRELK_HIDDEN bool passed(const trelk_clock_stamp& stamp);
// Data work of the transmit check: time-out, retransmission, first transmission of new data.
UTRELK_HIDDEN void dataWork(trelk_stream_s* block, bool timedEvent);
// Data segments one pass of the transmit check sends at most: a whole credit at once overflows
// the receiving socket's buffer; the acknowledgements of this pass start the next.
constexpr int kMaxSendsPerPass = 32;
// First transmission of queued segments, at most `budget` of them; the number sent.
UTRELK_HIDDEN int sendNewData(trelk_stream_s* block, int budget);
// Step 6 of the transmit check: the pure acknowledgement when one is due.
UTRELK_HIDDEN void sendAckIfDue(trelk_stream_s* block, bool forceAck);
// The receive slot of the peer's sequence number `seq`.
UTRELK_HIDDEN inline uint32_t recvSlotIndex(const trelk_stream_tcb& tcb, uint32_t seq) {
  return (seq - tcb.recvBase) % tcb.cfg.recvWinSize;
}
// A pure acknowledgement that acknowledged nothing new: a segment still left the network.
UTRELK_HIDDEN void creditUninformativeAck(trelk_stream_s* block);
// Arms the probe about two round trips from now (not before a round-trip sample, nor when the
// time-out would come first).
UTRELK_HIDDEN void armProbe(trelk_stream_tcb& tcb);
// The peer's FIN at window.seq was received.
UTRELK_HIDDEN void consumeFin(trelk_stream_s* block, uint32_t finSeq);

}  // namespace utrelk
