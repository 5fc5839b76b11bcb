// Sending side's control loop of the stream engine: acknowledgements, the 16.16 congestion
// window, loss detection and retransmission, round-trip estimation, SACK pairs, statistics.
#include "utrelk/src/utrelk/utrelk_stream_internal.h"

namespace utrelk {
namespace {

constexpr uint32_t kSegment = 0x10000;

trelk_stream_xmit_buffer& xmitRecord(trelk_stream_tcb& tcb, uint32_t seq) {
  return tcb.xmitBuffers[seq % tcb.cfg.xmitWinSize];
}

uint16_t limit16(uint32_t v) { return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v); }

// Place of a transmission in the order of sending, compared across the wrap of the counter.
bool sentAfter(uint32_t order, uint32_t than) { return static_cast<int32_t>(order - than) > 0; }

// Allowance the reordering of segments may take, in segments sent later and acknowledged first.
constexpr uint16_t kMinReorderAllowance = 2;
constexpr uint16_t kMaxReorderAllowance = 1024;
// A resend whose acknowledgement arrives while more than this many of the transmissions just
// before it are still unacknowledged was not what arrived: its original was only late.
constexpr int32_t kResendSlack = 5;
// retransFlag of a record counted lost by acknowledgements; the time-out marks with 1.
constexpr uint8_t kMarkedLost = 2;

// Acknowledgements of later-sent segments that mark a segment lost. Half of what is outstanding
// at most: a short flight never has more sent behind a loss, and the time-out would be all that
// is left.
uint16_t lossThreshold(const trelk_stream_tcb& tcb) {
  const uint32_t outstanding = tcb.xmitLastSent - tcb.xmitFirst;
  const uint16_t byFlight = limit16(outstanding / 2);
  uint16_t t = tcb.reorderAllowance < byFlight ? tcb.reorderAllowance : byFlight;
  return t > kMinReorderAllowance ? t : kMinReorderAllowance;
}

// A segment counted lost was only overtaken: later segments need that many more acknowledgements
// before they count as lost.
void learnReordering(trelk_stream_s* block, const trelk_stream_xmit_buffer& r) {
  trelk_stream_tcb& tcb = block->tcb;
  const uint32_t overtaken = sentAfter(tcb.ackedOrderMax, r.firstOrder) ? tcb.ackedOrderMax - r.firstOrder : 0;
  const uint32_t wanted = overtaken + 1 < kMaxReorderAllowance ? overtaken + 1 : kMaxReorderAllowance;
  if (wanted > tcb.reorderAllowance) {
    tcb.reorderAllowance = static_cast<uint16_t>(wanted);
    UTRELK_LOG(kDetail, "%u segment %u was overtaken by %u, reordering allowance %u", block->streamTag, r.seq,
               overtaken, tcb.reorderAllowance);
  }
}

// A segment counts as lost: fast retransmit. Its credit comes back at once, as it has left the
// network: its retransmission goes out within the window instead of waiting for the time-out.
void markLost(trelk_stream_s* block, trelk_stream_xmit_buffer& r) {
  trelk_stream_tcb& tcb = block->tcb;
  const bool firstLoss = !tcb.fastRecovery;
  if (firstLoss) {
    utrelk_stream_congestion_control_adjust_ssthresh_after_triple_ack(&tcb);
    tcb.fastRecovery = 1;
  }
  ++block->stats.reorderedOrLostPackets;
  if (!r.retransFlag) {
    r.retransFlag = kMarkedLost;
    ++tcb.retransPending;
    tcb.cwnd += kSegment;
  }
  // Past the new threshold the credit would go on sending at the rate that lost the segment.
  if (firstLoss && utrelk_cwnd_get(&tcb.cwnd) > tcb.ssThreshold) utrelk_cwnd_set(&tcb.cwnd, tcb.ssThreshold);
}

// An acknowledgement of a record counted lost tells whether that was reordering: the original
// arrived before its resend left, or while most of what was sent just before the resend is still
// on its way. The credit the loss returned is taken back when no resend used it.
void checkOvertaken(trelk_stream_s* block, const trelk_stream_xmit_buffer& r) {
  trelk_stream_tcb& tcb = block->tcb;
  if (r.retransFlag == kMarkedLost && r.nRetrans == 0) {
    learnReordering(block, r);
    utrelk_cwnd_sub_one(&tcb.cwnd);
  } else if (r.nRetrans == 1 && r.resentAsLost && static_cast<int32_t>(r.sendOrder - tcb.ackedOrderMax) > kResendSlack) {
    learnReordering(block, r);
  }
}

// Retransmits marked records while credit and `budget` last, counting them off the budget; false
// when new data must wait as well.
bool retransmit(trelk_stream_s* block, int& budget) {
  trelk_stream_tcb& tcb = block->tcb;
  if (xmitRecord(tcb, tcb.xmitFirst).xstate != B_SENT || utrelk_stream_is_connection_reliable(block) ||
      tcb.retransPending == 0 || tcb.xmitFirst >= tcb.xmitLastSent) {
    return true;
  }
  for (uint32_t s = tcb.xmitFirst; s < tcb.xmitLastSent && tcb.retransPending > 0; ++s) {
    if (!utrelk_stream_congestion_control_can_send(&tcb) || budget == 0) return false;
    const uint32_t index = s % tcb.cfg.xmitWinSize;
    trelk_stream_xmit_buffer& r = tcb.xmitBuffers[index];
    if (r.xstate != B_SENT || !r.retransFlag) continue;
    ++r.nRetrans;
    if (!send_data_packet(block, r.seq, r.data, r.size, r.nRetrans, index)) {
      --r.nRetrans;
      return false;
    }
    ++block->stats.sentResentPackets;
    armProbe(tcb);
    --budget;
    r.resentAsLost = r.retransFlag == kMarkedLost;
    r.retransFlag = 0;
    --tcb.retransPending;
    r.sentStamp = now();
    r.sendOrder = ++tcb.sendCount;
    r.ackAfterCount = 0;
  }
  return true;
}

}  // namespace

// The peer answers every segment out of order or repeated at once, but its SACK record names only
// its four highest runs: after a time-out, resends of segments it already holds below them come
// back as acknowledgements that name nothing new. Each still means a segment left the network, so
// while resends wait and the credit is spent it returns one segment, and the resends keep their
// pace instead of waiting for the next (backed-off) time-out. A credit left over stays capped by
// the peer's window, as every credit is.
void creditUninformativeAck(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  if (tcb.retransPending == 0 || utrelk_stream_congestion_control_can_send(&tcb)) return;
  const uint32_t open = tcb.advertisedWindow > tcb.xmitFirst ? tcb.advertisedWindow - tcb.xmitFirst : 0;
  if (open == 0) return;
  utrelk_cwnd_add(&tcb.cwnd, 1);
  UTRELK_LOG(kDetail, "%u acknowledgement without news, one segment of credit for the %u resends waiting",
             block->streamTag, tcb.retransPending);
}

// Probes come after about two round trips of silence, never sooner than this.
constexpr uint32_t kMinProbeDelayMs = 10;

uint32_t probeDelay(const trelk_stream_tcb& tcb) {
  const uint32_t twoRounds = 2 * tcb.srtt + tcb.rttVar;
  return twoRounds > kMinProbeDelayMs ? twoRounds : kMinProbeDelayMs;
}

void armProbe(trelk_stream_tcb& tcb) {
  const uint32_t delay = probeDelay(tcb);
  tcb.probeArmed = !tcb.firstRttSample && delay < tcb.rto;
  if (tcb.probeArmed) tcb.probeStamp = future(static_cast<int>(delay));
}

namespace {

// Nothing was sent or acknowledged for about two round trips while data is outstanding: the
// loss, if any, has nothing sent after it to reveal it (the end of a transfer, or a full window
// whose acknowledgements have all come back), and the time-out, with its 500 ms floor, would be
// all that is left. The first unacknowledged segment goes once more, whatever the credit: that is
// the one the acknowledgement number waits for, and its answer (a moved acknowledgement, or new
// SACK pairs) starts recovery. One probe per silence; the time-out stays the last resort.
void sendProbe(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  tcb.probeArmed = 0;
  const uint32_t index = tcb.xmitFirst % tcb.cfg.xmitWinSize;
  trelk_stream_xmit_buffer& r = tcb.xmitBuffers[index];
  if (r.xstate != B_SENT || utrelk_stream_is_connection_reliable(block)) return;
  const uint32_t credit = tcb.cwnd;
  ++r.nRetrans;
  if (!send_data_packet(block, r.seq, r.data, r.size, r.nRetrans, index)) {
    --r.nRetrans;
    return;
  }
  // The probe's own: the credit goes on as it was.
  tcb.cwnd = credit;
  UTRELK_LOG(kDetail, "%u probe: segment %u sent again after %u ms of silence", block->streamTag, r.seq,
             probeDelay(tcb));
  ++block->stats.sentResentPackets;
  if (r.retransFlag) {
    r.retransFlag = 0;
    if (tcb.retransPending > 0) --tcb.retransPending;
  }
  r.resentAsLost = 0;
  r.sentStamp = now();
  r.sendOrder = ++tcb.sendCount;
  r.ackAfterCount = 0;
}

}  // namespace

void dataWork(trelk_stream_s* block, bool timedEvent) {
  trelk_stream_tcb& tcb = block->tcb;
  if (tcb.xmitBuffers == nullptr || tcb.cfg.xmitWinSize == 0) return;
  if (timedEvent && tcb.probeArmed && tcb.xmitLastSent > tcb.xmitFirst && passed(tcb.probeStamp) &&
      !passed(tcb.dataTimeoutStamp)) {
    sendProbe(block);
  }
  if (timedEvent && tcb.xmitLastSent > tcb.xmitFirst && passed(tcb.dataTimeoutStamp)) {
    utrelk_stream_congestion_control_timeout(block);
    if (tcb.streamState == ST_CLOSED_ABORTED) return;
    tcb.dataTimeoutStamp = future(tcb.rto);
    utrelk_stream_mark_all_xmit_buffers_as_timed_out(&tcb);
  }
  int budget = kMaxSendsPerPass;
  if (retransmit(block, budget)) (void)sendNewData(block, budget);
}

}  // namespace utrelk

using namespace utrelk;

bool handle_ack(trelk_stream_s* block, uint32_t start, uint32_t end) {
  trelk_stream_tcb& tcb = block->tcb;
  if (end < start) return false;
  UTRELK_LOG(kDetail, "%u acking: [%u..%u] xmitFirstSeq: %u", block->streamTag, start, end, tcb.xmitFirst);
  if (tcb.xmitFirst > start || start >= end || tcb.xmitBuffers == nullptr) return false;
  bool acked = false;
  for (uint32_t s = start; s < end; ++s) {
    // Nothing at or beyond xmitLastSent was ever sent: an ack of it must not move xmitFirst over
    // a queued segment.
    if (s >= tcb.xmitLastSent) {
      UTRELK_LOG(kError, "trying to ack segment which has not been sent yet");
      break;
    }
    const uint32_t index = s % tcb.cfg.xmitWinSize;
    trelk_stream_xmit_buffer& r = tcb.xmitBuffers[index];
    const uint32_t first = tcb.xmitFirst;
    if (s == end - 1 && s == first) utrelk_stream_update_congestion_control_receive_stats(block, index);
    if (r.xstate == B_SENT) {
      update_ack_after_packet(block, s);
      checkOvertaken(block, r);
      if (sentAfter(r.sendOrder, tcb.ackedOrderMax)) tcb.ackedOrderMax = r.sendOrder;
      tcb.timeoutsInRow = 0;
      utrelk_stream_congestion_control_handle_ack(&tcb, index, s == first);
      UTRELK_LOG(kDetail, "setting buffer %i for seq %i to IDLE", static_cast<int>(index), static_cast<int>(s));
      if (tcb.flightSize > 0) --tcb.flightSize;
      utrelk_stream_stats_observe_uint16(&tcb.flightSizeStat, tcb.flightSize);
      r.xstate = B_IDLE;
      if (r.data != nullptr) utrelk_stream_free_send_segment(r.data);
      r.data = nullptr;
      if (r.retransFlag) {
        r.retransFlag = 0;
        if (tcb.retransPending > 0) --tcb.retransPending;
      }
      acked = true;
    }
    if (s == first) {
      UTRELK_LOG(kDetail, "ix == tcb->xmitFirst");
      ++tcb.xmitFirst;
      tcb.dataTimeoutStamp = future(tcb.rto);
      acked = true;
    }
  }
  // Records above the acknowledged range may have been acknowledged already by SACK pairs: the
  // first unacknowledged one is what retransmission and the abort count look at, and a record
  // left idle there would stop both for good once the next cumulative acknowledgement is lost.
  while (tcb.xmitFirst < tcb.xmitLastSent && xmitRecord(tcb, tcb.xmitFirst).xstate == B_IDLE) {
    ++tcb.xmitFirst;
    tcb.dataTimeoutStamp = future(tcb.rto);
  }
  if (acked) armProbe(tcb);
  return acked;
}

bool update_triple_ack(trelk_stream_s* block, uint32_t seq) {
  trelk_stream_tcb& tcb = block->tcb;
  trelk_stream_xmit_buffer& r = xmitRecord(tcb, seq);
  if (r.xstate == B_SENT && r.nRetrans == 0) {
    ++r.ackAfterCount;
    if (r.ackAfterCount == 2) markLost(block, r);
  }
  return r.ackAfterCount > 1;
}

// Later-sent means later in the order of sending, not a later millisecond: segments of one burst
// leave within one millisecond and must still mark each other lost. A record sent again counts
// from its resend, so a lost resend is found the same way.
void update_ack_after_packet(trelk_stream_s* block, uint32_t seq) {
  trelk_stream_tcb& tcb = block->tcb;
  const uint32_t acked = xmitRecord(tcb, seq).sendOrder;
  const uint32_t farthest = sentAfter(tcb.ackedOrderMax, acked) ? tcb.ackedOrderMax : acked;
  const uint16_t threshold = lossThreshold(tcb);
  for (uint32_t s = tcb.xmitFirst; s < seq; ++s) {
    trelk_stream_xmit_buffer& r = xmitRecord(tcb, s);
    if (r.xstate != B_SENT || !sentAfter(acked, r.sendOrder)) continue;
    UTRELK_LOG(kDetail, "Increment ACK after for seq %i beacuse ack on %i was received", static_cast<int>(s),
               static_cast<int>(seq));
    ++r.ackAfterCount;
    if (r.retransFlag) continue;
    // Or three allowances behind what is acknowledged: under heavy loss the SACK record's four
    // runs leave most acknowledgements unreported, and the count alone would wait for the time-out.
    const uint32_t behind = farthest - r.sendOrder;
    if (r.ackAfterCount >= threshold || (r.ackAfterCount >= kMinReorderAllowance && behind >= 3u * threshold)) {
      markLost(block, r);
    }
  }
}

void utrelk_stream_update_congestion_control_receive_stats(trelk_stream_s* block, uint32_t index) {
  trelk_stream_tcb& tcb = block->tcb;
  const trelk_stream_xmit_buffer& r = tcb.xmitBuffers[index];
  if (r.xstate != B_SENT || r.nRetrans != 0) return;
  const trelk_clock_stamp t0 = now();
  const int64_t elapsed = trelkStampDiff(&t0, &r.sentStamp);
  const uint32_t t = elapsed < 0 ? 0 : elapsed > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsed);
  if (tcb.firstRttSample) {
    tcb.srtt = t;
    tcb.rttVar = t / 2;
    tcb.firstRttSample = 0;
  } else {
    const uint32_t deviation = tcb.srtt > t ? tcb.srtt - t : t - tcb.srtt;
    tcb.rttVar = (3 * tcb.rttVar + deviation) / 4;
    tcb.srtt = (7 * tcb.srtt + t) / 8;
  }
  utrelk_stream_stats_observe_time(&tcb.rttStat, t);
  tcb.rto = static_cast<uint16_t>(tcb.srtt + 4 * tcb.rttVar);
  UTRELK_LOG(kDetail, "packet time %u, tcb->srtt %u, tcb->rttVar %u, tcb->rto %u", t, tcb.srtt, tcb.rttVar, tcb.rto);
  const uint16_t backedOff = static_cast<uint16_t>(tcb.rto + 500);
  tcb.rto = backedOff < block->maxRetransmissionTime ? backedOff : block->maxRetransmissionTime;
}

void utrelk_stream_congestion_control_handle_ack(trelk_stream_tcb* tcb, uint32_t index, bool isFirst) {
  if (tcb->xmitBuffers[index].xstate != B_SENT) return;
  bool grow = true;
  if (tcb->fastRecovery) {
    if (isFirst) {
      tcb->fastRecovery = 0;
    } else {
      tcb->cwnd += kSegment;
      grow = false;
    }
  }
  if (grow) {
    if (use_slow_start(tcb)) {
      UTRELK_LOG(kDetail, "slow starting! %u", utrelk_cwnd_get(&tcb->cwnd));
      utrelk_cwnd_add(&tcb->cwnd, 2);
    } else {
      utrelk_cwnd_flightsize_add(&tcb->cwnd, tcb->flightSize);
    }
  }
  const uint32_t open = tcb->advertisedWindow > tcb->xmitFirst ? tcb->advertisedWindow - tcb->xmitFirst : 0;
  if (utrelk_cwnd_get(&tcb->cwnd) > open) utrelk_cwnd_set(&tcb->cwnd, limit16(open));
  utrelk_stream_stats_observe_time(&tcb->cwndStat, utrelk_cwnd_get(&tcb->cwnd));
  UTRELK_LOG(kDetail, "adjusting cwnd: %u, ssThreshold: %u, flightSize %u", utrelk_cwnd_get(&tcb->cwnd),
             tcb->ssThreshold, tcb->flightSize);
}

void utrelk_stream_congestion_control_timeout(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  UTRELK_LOG(kDetail, "utrelk_stream_congestion_control_timeout");
  utrelk_cwnd_set(&tcb.cwnd, 4);
  tcb.ssThreshold = tcb.cfg.xmitWinSize;
  const uint16_t backedOff = static_cast<uint16_t>(tcb.rto + tcb.rto / 2);
  tcb.rto = backedOff < block->maxRetransmissionTime ? backedOff : block->maxRetransmissionTime;
  ++block->stats.timeouts;
  if (tcb.timeoutsInRow < 0xFFFF) ++tcb.timeoutsInRow;
  const trelk_stream_xmit_buffer& r = xmitRecord(tcb, tcb.xmitFirst);
  UTRELK_LOG(kDetail, "timeout, nretrans: %u, seq: %u", r.nRetrans, r.seq);
  // A peer whose acknowledgements still move is there: a time-out shorter than the round trip
  // resends every segment many times before its acknowledgement is back, and that alone must not
  // end the stream. Only time-outs in a row with nothing acknowledged count.
  if (r.nRetrans > tcb.cfg.maxRetrans && tcb.timeoutsInRow > tcb.cfg.maxRetrans) {
    UTRELK_LOG(kError, "The stream has closed due to too many retransmissions of segment %u", r.seq);
    sendReset(block);
    changeState(block, ST_CLOSED_ABORTED);
  }
  windowStatus("Stream data timeout:", &tcb);
}

bool utrelk_stream_create_sack_pairs(trelk_stream_s* block, trelk_stream_sack_data* out) {
  trelk_stream_tcb& tcb = block->tcb;
  out->count = 0;
  if (tcb.streamState < ST_OPEN || tcb.recvBuffers == nullptr || tcb.cfg.recvWinSize == 0) return false;
  // The peer chose where its sequence numbers start, so they may pass 2^32: the walk covers the
  // difference, never more than the window (recvMax behind recvTop leaves no gap to report).
  if (tcb.recvMax - tcb.recvTop >= tcb.cfg.recvWinSize) return false;
  bool inRun = false;
  uint32_t runEnd = 0;
  // From the highest stored down to recvTop; recvTop itself is never present, so a run open
  // there closes at recvTop + 1.
  for (uint32_t s = tcb.recvMax;; --s) {
    const trelk_stream_recv_buffer& slot = tcb.recvBuffers[recvSlotIndex(tcb, s)];
    const bool present = slot.size > 0 && slot.seq == s;
    if (present && !inRun) {
      inRun = true;
      runEnd = s + 1;
    } else if (!present && inRun) {
      inRun = false;
      UTRELK_LOG(kDetail, "inserting sack pair (%u,%u)", s + 1, runEnd);
      if (out->count < TRELK_STREAM_SACK_MAX) {
        out->pairs[out->count].start = s + 1;
        out->pairs[out->count].end = runEnd;
        ++out->count;
      }
    }
    if (s == tcb.recvTop) break;
  }
  return out->count > 0;
}

void utrelk_stream_congestion_control_init(trelk_stream_tcb* tcb) {
  tcb->firstRttSample = 1;
  utrelk_cwnd_set(&tcb->cwnd, 4);
  tcb->srtt = tcb->rto = tcb->cfg.timeoutMsec;
  tcb->rttVar = 0;
  tcb->fastRecovery = 0;
  tcb->sendCount = tcb->ackedOrderMax = 0;
  tcb->reorderAllowance = kMinReorderAllowance;
  tcb->timeoutsInRow = 0;
  tcb->probeArmed = 0;
  tcb->ssThreshold = tcb->cfg.xmitWinSize;
  utrelk_stream_stats_observe_uint16(&tcb->ssThresholdStat, tcb->ssThreshold);
}

void utrelk_stream_secondary_data_structure_init(trelk_stream_s* block) {
  utrelk_stream_congestion_control_init(&block->tcb);
}

void utrelk_stream_congestion_control_adjust_ssthresh_after_triple_ack(trelk_stream_tcb* tcb) {
  const uint16_t half = static_cast<uint16_t>(tcb->flightSize / 2);
  tcb->ssThreshold = half > 2 ? half : 2;
  utrelk_stream_stats_observe_uint16(&tcb->ssThresholdStat, tcb->ssThreshold);
}

void utrelk_stream_mark_all_xmit_buffers_as_timed_out(trelk_stream_tcb* tcb) {
  for (uint32_t s = tcb->xmitFirst; s < tcb->xmitLastSent; ++s) {
    trelk_stream_xmit_buffer& r = xmitRecord(*tcb, s);
    if (r.xstate == B_SENT && !r.retransFlag) {
      r.retransFlag = 1;
      ++tcb->retransPending;
    }
  }
}

bool utrelk_stream_congestion_control_can_send(const trelk_stream_tcb* tcb) { return tcb->cwnd >= kSegment; }

uint32_t utrelk_stream_not_sent_segments(const trelk_stream_tcb* tcb) { return tcb->xmitSeq - tcb->xmitLastSent; }

bool use_slow_start(const trelk_stream_tcb* tcb) { return tcb->flightSize < tcb->ssThreshold; }

uint16_t utrelk_cwnd_get(const uint32_t* cwnd) { return limit16(*cwnd / kSegment); }

void utrelk_cwnd_set(uint32_t* cwnd, uint16_t segments) { *cwnd = uint32_t{segments} * kSegment; }

void utrelk_cwnd_add(uint32_t* cwnd, uint16_t segments) { *cwnd += uint32_t{segments} * kSegment; }

void utrelk_cwnd_sub_one(uint32_t* cwnd) { *cwnd = *cwnd >= kSegment ? *cwnd - kSegment : 0; }

void utrelk_cwnd_flightsize_add(uint32_t* cwnd, uint16_t flightSize) {
  const uint32_t fs = flightSize == 0 ? 1 : flightSize;
  // The acknowledged segment's credit back, and 1/fs of a segment more: about one segment a round trip.
  *cwnd += kSegment + kSegment / fs;
}

void windowStatus(const char* label, const trelk_stream_tcb* tcb) {
  UTRELK_LOG(kDetail, "%s, ssthres: %u, cwnd: %u, srtt: %u, rttVar: %u", label, tcb->ssThreshold,
             utrelk_cwnd_get(&tcb->cwnd), tcb->srtt, tcb->rttVar);
}

void utrelk_stat_time_init(utrelk_stat_time* stat) { *stat = utrelk_stat_time{}; }

void utrelk_stat_uint16_init(utrelk_stat_uint16* stat) { *stat = utrelk_stat_uint16{}; }

namespace {
template <typename Stat, typename Value>
void observe(Stat* stat, Value v) {
  if (stat->min == 0 && stat->max == 0) {
    stat->min = stat->max = v;
  } else {
    if (stat->min != 0 && stat->min > v) stat->min = v;
    if (stat->max < v) stat->max = v;
  }
  if (stat->sum > 0x80000000u) {
    stat->sum /= 2;
    stat->count /= 2;
  }
  if (stat->count == 0xFFFFFFFFu) {
    stat->count = 0x7FFFFFFF;
    stat->sum /= 2;
  }
  ++stat->count;
  stat->sum += v;
}

template <typename Stat>
uint16_t average(const Stat* stat) {
  return stat->count == 0 ? 0 : static_cast<uint16_t>(stat->sum / stat->count);
}
}  // namespace

void utrelk_stream_stats_observe_time(utrelk_stat_time* stat, uint32_t value) { observe(stat, value); }

void utrelk_stream_stats_observe_uint16(utrelk_stat_uint16* stat, uint16_t value) { observe(stat, value); }

uint16_t utrelk_stream_stats_get_time_avg(const utrelk_stat_time* stat) { return average(stat); }

uint16_t utrelk_stream_stats_get_uint16_avg(const utrelk_stat_uint16* stat) { return average(stat); }

uint32_t utrelk_stream_get_duration(const trelk_stream_s* block) {
  const trelk_clock_stamp t = now();
  return static_cast<uint32_t>(trelkStampDiff(&t, &block->stats.streamStart));
}

int utrelk_stream_get_stats(trelk_stream_s* block, utrelk_stream_stats* out) {
  const trelk_stream_tcb& tcb = block->tcb;
  utrelk_stream_stats& st = block->stats;
  st.rttMin = static_cast<uint16_t>(tcb.rttStat.min);
  st.rttMax = static_cast<uint16_t>(tcb.rttStat.max);
  st.rttAvg = utrelk_stream_stats_get_time_avg(&tcb.rttStat);
  st.cwndMin = static_cast<uint16_t>(tcb.cwndStat.min);
  st.cwndMax = static_cast<uint16_t>(tcb.cwndStat.max);
  st.cwndAvg = utrelk_stream_stats_get_time_avg(&tcb.cwndStat);
  st.ssThresholdMin = tcb.ssThresholdStat.min;
  st.ssThresholdMax = tcb.ssThresholdStat.max;
  st.ssThresholdAvg = utrelk_stream_stats_get_uint16_avg(&tcb.ssThresholdStat);
  st.flightSizeMin = tcb.flightSizeStat.min;
  st.flightSizeMax = tcb.flightSizeStat.max;
  st.flightSizeAvg = utrelk_stream_stats_get_uint16_avg(&tcb.flightSizeStat);
  *out = st;
  return 0;
}

void utrelk_stream_dump_state(const trelk_stream_s* block) {
  const trelk_stream_tcb& tcb = block->tcb;
  UTRELK_LOG(kDetail, "stream_s");
  UTRELK_LOG(kDetail, " streamTag %i", block->streamTag);
  UTRELK_LOG(kDetail, " state %i", static_cast<int>(block->state));
  UTRELK_LOG(kDetail, " idCP %i, idSP %i", block->idCP, block->idSP);
  UTRELK_LOG(kDetail, " tcb ");
  UTRELK_LOG(kDetail, "  streamState %i", static_cast<int>(tcb.streamState));
  UTRELK_LOG(kDetail, "  retransCount %i", tcb.retransCount);
  UTRELK_LOG(kDetail, "  xmitSeq %i", static_cast<int>(tcb.xmitSeq));
  UTRELK_LOG(kDetail, "  finSent %i", static_cast<int>(tcb.finSent));
  UTRELK_LOG(kDetail, "  xmitLastSent %i", static_cast<int>(tcb.xmitLastSent));
  UTRELK_LOG(kDetail, "  xmitFirst %i", static_cast<int>(tcb.xmitFirst));
  UTRELK_LOG(kDetail, "  ackWSRFcount %i", tcb.ackWSRFcount);
  UTRELK_LOG(kDetail, "  recvNext %i", static_cast<int>(tcb.recvNext));
  UTRELK_LOG(kDetail, "  ackSent %i", static_cast<int>(tcb.ackSent));
  UTRELK_LOG(kDetail, " congestion control");
  UTRELK_LOG(kDetail, "  srtt %u", tcb.srtt);
  UTRELK_LOG(kDetail, "  rttVar %u", tcb.rttVar);
  UTRELK_LOG(kDetail, "  rto %u", tcb.rto);
  UTRELK_LOG(kDetail, "  cwnd %u", utrelk_cwnd_get(&tcb.cwnd));
  UTRELK_LOG(kDetail, "  ssThreshold %u", tcb.ssThreshold);
  UTRELK_LOG(kDetail, "  flightSize %u", tcb.flightSize);
}
