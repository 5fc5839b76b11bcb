// Data path of the stream engine: the send ring and first transmission, received segments and
// their acknowledgements, the receive ring and reads.
#include <cstring>

#include "utrelk/src/utrelk/utrelk_stream_internal.h"

namespace utrelk {
namespace {

constexpr uint32_t kOneMiB = 0x100000;

// Slots repeat every recvWinSize numbers, so a slot alone doesn't prove which segment it holds.
// With recvBase 100 and recvWinSize 8, numbers 103 and 111 both land in slot 3. Readers of a slot
// therefore compare slot.seq as well, and callers make sure recvWinSize is not 0, since it is the
// divisor.
trelk_stream_recv_buffer& recvSlot(trelk_stream_tcb& tcb, uint32_t seq) {
  return tcb.recvBuffers[recvSlotIndex(tcb, seq)];
}

// Two limits, both exclusive. The ring limit keeps a new segment off a record still in use: with
// xmitFirst 100 and xmitWinSize 16, number 116 would reuse the record of 100. advertisedWindow is
// compared as a sequence number, not as a count of segments.
bool windowsFull(const trelk_stream_tcb& tcb) {
  return tcb.xmitSeq >= tcb.xmitFirst + tcb.cfg.xmitWinSize || tcb.xmitSeq >= tcb.advertisedWindow;
}

// Queued-but-unsent segments beyond the credit: the writer must wait.
bool creditExhausted(const trelk_stream_tcb& tcb) {
  const uint32_t notSent = utrelk_stream_not_sent_segments(&tcb);
  const uint16_t credit = utrelk_cwnd_get(&tcb.cwnd);
  // Equality still passes, so one segment more than the credit can be queued. With a credit of 4,
  // a fifth unsent segment is accepted and a sixth is not; with a credit of 0, one can still wait
  // in the ring.
  if (notSent <= credit) return false;
  UTRELK_LOG(kDetail, "Stream  does not accept more data notSent: %u, cwnd %u", notSent, credit);
  return true;
}

// Adds to a byte counter and stores the time to its first MiB.
void countBytes(const trelk_stream_s* block, uint32_t& counter, uint32_t& timeFirstMb, uint32_t n) {
  const uint32_t before = counter;
  counter += n;
  // Only the call that crosses the mark stores a time: 1,048,000 plus 1,000 bytes crosses
  // 1,048,576. The zero test keeps a stored time from being overwritten if the 32-bit counter
  // wraps and crosses again.
  if (before < kOneMiB && counter >= kOneMiB && timeFirstMb == 0) {
    timeFirstMb = utrelk_stream_get_duration(block);
  }
}

// The window sizes are tested along with the pointers because both are used as divisors when a
// sequence number is turned into a ring index.
bool buffersReady(const trelk_stream_tcb& tcb) {
  return tcb.xmitBuffers != nullptr && tcb.recvBuffers != nullptr && tcb.cfg.xmitWinSize > 0 &&
         tcb.cfg.recvWinSize > 0;
}

}  // namespace

void sendAckIfDue(trelk_stream_s* block, bool forceAck) {
  trelk_stream_tcb& tcb = block->tcb;
  // Each packet sent moves ackStamp two time-outs ahead, so extra acknowledgements are spaced by
  // that interval. With maxRetrans 3, up to three repeats follow an acknowledgement; then there
  // are no more timed ones until the number moves.
  const bool extraDue = tcb.cfg.enableWSRF && tcb.ackWSRFcount < tcb.cfg.maxRetrans && passed(tcb.ackStamp);
  // Only a number that moved is news: an acknowledgement repeating the last one reads as a duplicate
  // to the sender, and enough of those mark a segment lost that was not.
  const bool forNewData = tcb.ackSent != utrelk_stream_ack_number_to_send(&tcb);
  if (!forNewData && !forceAck && !extraDue) return;
  // A failed send returns before the counter changes. ackSent is untouched as well, so a new
  // number is still due at the next check.
  if (!send_data_packet(block, tcb.xmitLastSent, nullptr, 0, 0, 0)) return;
  // forNewData had to be computed before the send, because a successful send sets ackSent to the
  // current number and the comparison would then find no difference. Forced repeats count towards
  // the same limit as timed ones.
  if (forNewData) {
    tcb.ackWSRFcount = 0;
  } else {
    ++tcb.ackWSRFcount;
    UTRELK_LOG(kDetail, "WSRF: EXTRA ACK (%i) %i", tcb.ackWSRFcount, static_cast<int>(tcb.recvNext));
  }
}

}  // namespace utrelk

using namespace utrelk;

// Cuts the data into segments, copies each into a ring record and starts sending. The result may
// be less than length, even 0, when a window, the credit or the allocator stops the loop; the
// caller must offer the rest again. The bytes are copied, so the caller's buffer is free on
// return.
size_t trelk_stream_tcb_write(trelk_stream_s* block, const uint8_t* data, size_t length) {
  trelk_stream_tcb& tcb = block->tcb;
  if (data == nullptr || length == 0 || !buffersReady(tcb)) return 0;
  // A peer that takes segments of 0 bytes can be sent nothing: empty segments would use up
  // sequence numbers that no acknowledgement ever covers.
  if (tcb.cfg.xmitPacketSize == 0) {
    UTRELK_LOG(kError, "%u the peer takes no data (packet size 0), nothing written", block->streamTag);
    return 0;
  }
  size_t accepted = 0;
  while (accepted < length) {
    // Tested again for each segment, because every pass raises xmitSeq and brings both limits
    // closer.
    if (windowsFull(tcb) || creditExhausted(tcb)) break;
    const uint32_t index = tcb.xmitSeq % tcb.cfg.xmitWinSize;
    trelk_stream_xmit_buffer& r = tcb.xmitBuffers[index];
    if (r.xstate != B_IDLE) {
      stream_log_fatal(__FILE__, __LINE__, "xbuf->xstate != B_IDLE, xmitCount=%u finSent=%u",
                       tcb.xmitLastSent - tcb.xmitFirst, tcb.finSent);
      if (r.data != nullptr) utrelk_stream_free_send_segment(r.data);
    }
    std::memset(&r, 0, sizeof r);
    const size_t remaining = length - accepted;
    // With a packet size of 1000, a write of 2500 bytes becomes segments of 1000, 1000 and 500. A
    // short tail is sent as it is, not held back to be filled by the next write.
    const uint16_t n = static_cast<uint16_t>(remaining < tcb.cfg.xmitPacketSize ? remaining : tcb.cfg.xmitPacketSize);
    UTRELK_LOG(kDetail, "-------- trelk_stream_write %i bytes, seq=%i into ix=%i", n,
               static_cast<int>(tcb.xmitSeq), static_cast<int>(index));
    r.data = static_cast<uint8_t*>(utrelk_stream_alloc_send_segment(tcb.cfg.xmitPacketSize));
    // xmitSeq has not moved yet, so the failed segment uses up no sequence number. Segments
    // accepted earlier in this call are still sent and counted below.
    if (r.data == nullptr) {
      ++block->stats.sendSegmentAllocFailures;
      break;
    }
    std::memcpy(r.data, data + accepted, n);
    r.size = n;
    r.seq = tcb.xmitSeq;
    r.xstate = B_QUEUED;
    ++tcb.xmitSeq;
    accepted += n;
    // True only when the ring was empty before this segment. Later segments leave the running
    // deadline alone; restarting it for each would let a steady writer postpone the time-out of
    // the oldest segment.
    if (tcb.xmitSeq - tcb.xmitFirst == 1) {
      UTRELK_LOG(kDetail, "restart retransmission timer %u", tcb.rto);
      tcb.dataTimeoutStamp = future(tcb.rto);
    }
  }
  if (accepted > 0) {
    UTRELK_LOG(kDetail, "-------- trelk_stream_write calls trelk_stream_tcb_check_xmit");
    trelk_stream_check_new_data_xmit(block);
  }
  // Bytes count as sent once they are accepted into the ring, even if their first transmission has
  // to wait.
  countBytes(block, block->stats.sentBytes, block->stats.timeFirstMbSent, static_cast<uint32_t>(accepted));
  return accepted;
}

// Applies the same limits as the write. A nonzero result is the size of one segment, not the total
// room, and an allocator without space is counted as a failure here too.
uint16_t trelk_stream_tcb_can_write(trelk_stream_s* block) {
  const trelk_stream_tcb& tcb = block->tcb;
  if (!buffersReady(tcb) || windowsFull(tcb) || creditExhausted(tcb)) return 0;
  if (utrelk_stream_can_alloc_send_segment()) return tcb.cfg.xmitPacketSize;
  ++block->stats.sendSegmentAllocFailures;
  return 0;
}

int utrelk::sendNewData(trelk_stream_s* block, int budget) {
  trelk_stream_tcb& tcb = block->tcb;
  if (!buffersReady(tcb)) return 0;
  int sent = 0;
  // xmitLastSent is the next number to transmit for the first time and xmitSeq the next to be
  // queued, so the range between them is what still waits. Each obstacle below ends the loop
  // instead of skipping a segment, since one boundary can't describe a hole.
  for (uint32_t s = tcb.xmitLastSent; s < tcb.xmitSeq && sent < budget; ++s) {
    const uint32_t index = s % tcb.cfg.xmitWinSize;
    trelk_stream_xmit_buffer& r = tcb.xmitBuffers[index];
    if (r.xstate != B_QUEUED) break;
    // Asked before each segment, as every data packet sent takes one from the credit and raises
    // flightSize.
    if (!utrelk_stream_congestion_control_can_send(&tcb)) {
      UTRELK_LOG(kDetail, "Congestion control limits data sending");
      break;
    }
    // After a failed send the record stays B_QUEUED and xmitLastSent stays put, so the next pass
    // starts with this same segment.
    if (!send_data_packet(block, r.seq, r.data, r.size, r.nRetrans, index)) {
      UTRELK_LOG(kDetail, "Cannot send data, probably because of congestion.");
      break;
    }
    ++tcb.flightSize;
    utrelk_stream_stats_observe_uint16(&tcb.flightSizeStat, tcb.flightSize);
    r.xstate = B_SENT;
    r.retransFlag = 0;
    r.ackAfterCount = 0;
    tcb.xmitLastSent = s + 1;
    r.sentStamp = now();
    // The count follows the order of transmission, not the sequence number. A first transmission
    // gives both fields the same value.
    r.sendOrder = r.firstOrder = ++tcb.sendCount;
    ++sent;
  }
  if (sent > 0) armProbe(tcb);
  return sent;
}

void trelk_stream_check_new_data_xmit(trelk_stream_s* block) { (void)sendNewData(block, kMaxSendsPerPass); }

// Serves data segments and pure acknowledgements alike; both carry the current SACK pairs. It
// leaves the ring record alone, so the caller updates state and stamps after a true result.
// nRetrans and index go only into the log.
bool send_data_packet(trelk_stream_s* block, uint32_t seq, const uint8_t* data, uint16_t length,
                      uint16_t nRetrans, uint32_t index) {
  trelk_stream_tcb& tcb = block->tcb;
  trelk_stream_sack_data sack;
  (void)utrelk_stream_create_sack_pairs(block, &sack);
  if (!build_and_send_packet(block, TRELK_WIN_ACK, seq, nullptr, 0, data, length, &sack)) {
    UTRELK_LOG(kDetail, "Failed to send stream data packet!");
    return false;
  }
  // Empty packets cost no credit; otherwise acknowledging the peer's data would use up the
  // allowance for our own.
  if (length > 0) utrelk_cwnd_sub_one(&tcb.cwnd);
  UTRELK_LOG(kPacket,
             "%u <-- [%u,%u] DATA(isRetrans: %u), %u bytes from ix=%i (xmitFirst/Count/flightSize = "
             "%u/%u/%u), advertisedWindow %u",
             block->streamTag, seq, tcb.ackSent, nRetrans, length, static_cast<int>(index), tcb.xmitFirst,
             tcb.xmitLastSent - tcb.xmitFirst, tcb.flightSize, utrelk_stream_advertised_window_size(&tcb));
  return true;
}

void handle_data(trelk_stream_s* block, const trelk_win_info* window, const uint8_t* data,
                 uint32_t length, const trelk_stream_sack_data* sack) {
  trelk_stream_tcb& tcb = block->tcb;
  const uint32_t s = window->seq;
  UTRELK_LOG(kDetail, "Accept_xmit_seq, seq: %i, dlen %i ", static_cast<int>(s), static_cast<int>(length));
  if (!buffersReady(tcb)) return;
  // A segment longer than a slot is never copied, nor cut: a cut one would be acknowledged whole.
  if (length > tcb.cfg.recvPacketSize) {
    UTRELK_LOG(kError, "%u segment seq %u of %u bytes exceeds the packet size %u, dropped",
               block->streamTag, s, length, tcb.cfg.recvPacketSize);
    return;
  }
  // An empty packet may sit one past the last data number. With recvNext 100 and a window of 8,
  // data may be 100 to 107, but a peer that has sent all eight puts 108 on its pure
  // acknowledgements.
  const uint32_t w = tcb.cfg.recvWinSize + (length == 0 ? 1u : 0u);
  // The unsigned difference rejects both sides in one test and holds across the 2^32 wrap: for
  // recvNext 100, number 99 gives 4294967295.
  if (s - tcb.recvNext >= w) {
    if (tcb.recvNext - s <= w) {
      UTRELK_LOG(kPacket, "Data retransmission, seq: %i, expect: [%i..%i]", static_cast<int>(s),
                 static_cast<int>(tcb.recvNext), static_cast<int>(tcb.recvNext + w - 1));
      if (length > 0) {
        // Makes the number to send differ from ackSent, so sendAckIfDue answers the repeat; the
        // peer may have missed the earlier acknowledgement. Empty packets don't get this, so
        // acknowledgements do not provoke each other.
        tcb.ackSent = tcb.recvNext - 1;
        ++block->stats.receivedResentPackets;
      }
    } else {
      UTRELK_LOG(kError, "Bad seq: %u, expect: [%u..%u%s", s, tcb.recvNext, tcb.recvNext + w,
                 length > 0 ? "[" : "]");
    }
    trelk_stream_tcb_check_xmit(block, false, false);
    return;
  }
  UTRELK_LOG(kDetail, "xmitLastSent %u xmitFirst %u", tcb.xmitLastSent, tcb.xmitFirst);
  UTRELK_LOG(kDetail, "current advertisedWindow %u advertised window from packet %u", tcb.advertisedWindow,
             window->ack + window->advertisedWindow);
  // Taken before the acknowledgement is handled, so that the test near the end still refers to the
  // state on arrival.
  const bool outstanding = tcb.xmitLastSent != tcb.xmitFirst;
  bool acked = false;
  if (outstanding) {
    if (window->ack == tcb.xmitFirst && length == 0 && sack->count == 0) {
      (void)update_triple_ack(block, tcb.xmitFirst);
    }
    acked = handle_ack(block, tcb.xmitFirst, window->ack);
    if (acked) block->events |= TRELK_EV_WRITE_PROGRESS;
  }
  if (length > 0) {
    // Out of order or a repeat: acknowledged at once, as the duplicate fast retransmit and SACK
    // need. In order, the acknowledgement waits for its number to move.
    const bool gap = s != tcb.recvTop;
    trelk_stream_recv_buffer& slot = recvSlot(tcb, s);
    // Inside the window no two numbers share a slot, so a filled one means this segment came
    // before and is unread. The first copy stays; a differing repeat is only logged.
    if (slot.size > 0) {
      UTRELK_LOG(kPacket, "Retransmission seq: %i", static_cast<int>(s));
      if (slot.size != length) {
        UTRELK_LOG(kWarning, "Retransmission seq %u size mismatch, got: %u expect: %u", s, length, slot.size);
      } else if (std::memcmp(slot.data, data, length) != 0) {
        UTRELK_LOG(kWarning, "Retransmission seq %u data mismatch, size: %u expect %u", s, length, slot.seq);
      }
    } else {
      UTRELK_LOG(kPacket, "%u     Data=%i bytes, seq=%i inserted into slot=%i", block->streamTag,
                 static_cast<int>(length), static_cast<int>(s), static_cast<int>(recvSlotIndex(tcb, s)));
      countBytes(block, block->stats.receivedBytes, block->stats.timeFirstMbReceived, length);
      std::memcpy(slot.data, data, length);
      slot.size = static_cast<uint16_t>(length);
      slot.consumed = 0;
      slot.seq = s;
      // Higher by difference: the peer's numbers may pass 2^32 inside the window.
      if (static_cast<int32_t>(s - tcb.recvMax) > 0) tcb.recvMax = s;
    }
    // Moves recvTop over the unbroken run: if 101 and 102 came first, the arrival of 100 takes it
    // from 100 to 103. The seq test ends the loop when the ring is full: with 4 slots holding 100
    // to 103, number 104 maps to the slot of 100.
    while (recvSlot(tcb, tcb.recvTop).size > 0 && recvSlot(tcb, tcb.recvTop).seq == tcb.recvTop) {
      ++tcb.recvTop;
      block->events |= TRELK_EV_READABLE;
    }
    // A FIN that overtook this data is now received without a gap: it counts, as it would have on
    // arrival, or recvTop would stop below it while the reader passes it.
    if (tcb.recvFinSeen && tcb.recvTop == tcb.recvFinSeq) ++tcb.recvTop;
    // Must follow the moves of recvTop, so that the number compared later is the final one. If 102
    // arrives while 100 is missing, 100 is acknowledged again.
    if (gap) tcb.ackSent = utrelk_stream_ack_number_to_send(&tcb) - 1;
  }
  bool sacked = false;
  for (uint8_t i = 0; i < sack->count && i < TRELK_STREAM_SACK_MAX; ++i) {
    // handle_ack stands left of the || so that it runs for every pair; the other way round, the
    // first success would skip the rest.
    sacked = handle_ack(block, sack->pairs[i].start, sack->pairs[i].end) || sacked;
  }
  if (sacked) block->events |= TRELK_EV_WRITE_PROGRESS;
  if (outstanding && length == 0 && !acked && !sacked) creditUninformativeAck(block);
  trelk_stream_tcb_check_xmit(block, false, false);
}

// Hands out a pointer into the receive slot, at most one segment per call, and consumes no data:
// the same bytes return until trelk_stream_tcb_ack confirms them. A result of 0 with
// UTRELK_HINT_OK means nothing is there yet.
size_t trelk_stream_tcb_read(trelk_stream_s* block, const uint8_t** data, utrelk_stream_hint* hint) {
  trelk_stream_tcb& tcb = block->tcb;
  if (trelk_stream_tcb_is_closed(block)) {
    *hint = UTRELK_HINT_CLOSED;
    return 0;
  }
  // The FIN occupies one sequence number, which the reader steps over once. With data up to 101
  // and the FIN at 102, this call moves recvNext to 103, and later calls report the same end
  // through the next test.
  if (tcb.recvFinSeen && tcb.recvNext == tcb.recvFinSeq) {
    ++tcb.recvNext;
    *hint = UTRELK_HINT_READ_WRITE_ERROR;
    return 0;
  }
  if (tcb.recvFinSeen && tcb.recvNext == tcb.recvFinSeq + 1) {
    *hint = UTRELK_HINT_READ_WRITE_ERROR;
    return 0;
  }
  *hint = UTRELK_HINT_OK;
  if (tcb.recvBuffers == nullptr || tcb.cfg.recvWinSize == 0) return 0;
  const trelk_stream_recv_buffer& slot = recvSlot(tcb, tcb.recvNext);
  if (slot.seq != tcb.recvNext || slot.size <= slot.consumed) return 0;
  UTRELK_LOG(kDetail, "Retrieving data from slot=%i size=%i", static_cast<int>(recvSlotIndex(tcb, tcb.recvNext)),
             slot.size);
  *data = slot.data + slot.consumed;
  const size_t n = slot.size - slot.consumed;
  stream_log_buffer(kDump, __FILE__, __LINE__, *data, n, "Read from stream");
  return n;
}

// Judges by the hint, not by the byte count: an open stream with no data waiting also gives true.
// Through the read it can step over the FIN.
bool trelk_stream_tcb_is_readable(trelk_stream_s* block) {
  const uint8_t* data = nullptr;
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  (void)trelk_stream_tcb_read(block, &data, &hint);
  return hint == UTRELK_HINT_OK;
}

// Confirms bytes obtained from trelk_stream_tcb_read. The pointer must be the one last handed out,
// but the length may be shorter: after 300 of 1000 bytes, the next read offers the other 700. Only
// a fully consumed segment frees its slot and moves recvNext.
bool trelk_stream_tcb_ack(trelk_stream_s* block, const uint8_t* data, size_t length) {
  trelk_stream_tcb& tcb = block->tcb;
  if (tcb.recvBuffers == nullptr || tcb.cfg.recvWinSize == 0) return false;
  trelk_stream_recv_buffer& slot = recvSlot(tcb, tcb.recvNext);
  const size_t remaining = slot.seq == tcb.recvNext && slot.size > slot.consumed ? slot.size - slot.consumed : 0;
  if (remaining < length) {
    UTRELK_LOG(kError, "Trying to acknowledge %u bytes from %p, but only %u was retrieved in last trelk_stream_read()",
               static_cast<unsigned>(length), static_cast<const void*>(data), static_cast<unsigned>(remaining));
    return false;
  }
  const uint8_t* expected = slot.data + slot.consumed;
  if (data != expected) {
    UTRELK_LOG(kError, "Trying to acknowledge %u bytes from %p , but %p is awaiting acknowledgement",
               static_cast<unsigned>(length), static_cast<const void*>(data), static_cast<const void*>(expected));
    return false;
  }
  stream_log_buffer(kDump, __FILE__, __LINE__, data, length, "Ack on stream");
  if (length < remaining) {
    slot.consumed = static_cast<uint16_t>(slot.consumed + length);
    return true;
  }
  // Size 0 marks the slot as free for handle_data. The step of recvNext lets in the number one
  // window later, which uses this very slot.
  slot.size = slot.consumed = 0;
  ++tcb.recvNext;
  UTRELK_LOG(kDetail, "slot %i is now empty, next slot %i, tcb->recvNext %u",
             static_cast<int>(recvSlotIndex(tcb, tcb.recvNext - 1)),
             static_cast<int>(recvSlotIndex(tcb, tcb.recvNext)), tcb.recvNext);
  // The window has just gone from 0 to 1. In this mode the acknowledgement number is recvTop,
  // which reading doesn't move, so without the flag the check would see nothing new to tell a peer
  // that is waiting for room.
  const bool reopened = tcb.cfg.enableWSRF && utrelk_stream_advertised_window_size(&tcb) == 1;
  trelk_stream_tcb_check_xmit(block, false, reopened);
  return true;
}

size_t utrelk_stream_read_buf(trelk_stream_s* block, uint8_t* buffer, size_t length, utrelk_stream_hint* hint) {
  if (buffer == nullptr || length == 0) {
    *hint = UTRELK_HINT_ARGUMENT_ERROR;
    return 0;
  }
  size_t copied = 0;
  do {
    const uint8_t* data = nullptr;
    const size_t n = trelk_stream_tcb_read(block, &data, hint);
    // Bytes already copied are not lost here: on later passes the loop condition has just tested
    // the same state, so this return is for the first pass.
    if (*hint != UTRELK_HINT_OK) return 0;
    if (n == 0) break;
    const size_t take = n < length - copied ? n : length - copied;
    std::memcpy(buffer + copied, data, take);
    if (!trelk_stream_tcb_ack(block, data, take)) {
      *hint = UTRELK_HINT_UNABLE_TO_ACK;
      return 0;
    }
    copied += take;
  } while (copied < length && trelk_stream_tcb_is_readable(block));
  *hint = UTRELK_HINT_OK;
  // An end of stream met after some bytes were copied is not reported now; the next call returns
  // it.
  return copied;
}

// With 100 to 102 received and none read, this gives 103 in the first mode and 100 in the second,
// where only data the reader has consumed is acknowledged.
uint32_t utrelk_stream_ack_number_to_send(const trelk_stream_tcb* tcb) {
  return tcb->cfg.enableWSRF && tcb->streamState >= ST_OPEN ? tcb->recvTop : tcb->recvNext;
}

// Unread segments are subtracted only where the number already covers them, so both modes promise
// the same limit. With recvNext 100, recvTop 103 and a window of 8, that is 103 + 5 or 100 + 8.
uint16_t utrelk_stream_advertised_window_size(const trelk_stream_tcb* tcb) {
  if (tcb->cfg.enableWSRF && tcb->streamState >= ST_OPEN) {
    return static_cast<uint16_t>(tcb->cfg.recvWinSize - (tcb->recvTop - tcb->recvNext));
  }
  return tcb->cfg.recvWinSize;
}
