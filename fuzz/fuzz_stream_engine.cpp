// The stream engine driven by the input: an answering control block (idle until a SYN) and an
// opened one (its SYN armed) get windows, data and SACK records cut from the input, through
// trelk_stream_read_window and trelk_stream_tcb_event, with writes, reads, closes, clock steps
// and platform failures between. Windows each block sends queue for the other, and the input
// delivers, drops or repeats them. After every step the blocks' invariants are checked.
//
// Input: 16 configuration bytes (8 a block, the answerer first: receive packet size - 1, receive
// window - 1 (mod 16), transmit packet size - 1, transmit window - 1 (mod 16), maxRetrans (mod 8),
// timeout ms, flags bit 0 WSRF and bit 1 SACK, SYN interval ms), then steps. A step's first byte
// picks the block (bit 7: the opened one) and the action (low four bits; see the switch at the
// end); the rest of the step follows from the action. A cut window is a length byte, that many
// bytes as they stand, a data length (two bytes) and a SACK record (a count byte, then pairs).
//
// Data bytes never come from the input: byte i of segment s is always segmentByte(s, i), or its
// complement when the input asks for a corrupted copy. So the writer's bytes, forwarded
// segments and cut ones agree, and every byte read can be checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "support/stream_fake/stream_fake.h"
#include "utrelk/src/utrelk/utrelk_stream_internal.h"

namespace {

using trelk::test::fakePlatform;
using trelk::test::SentWindow;

constexpr size_t kMaxSteps = 2000;
constexpr size_t kMaxQueued = 64;        // windows waiting for delivery to one block
constexpr uint16_t kMaxDataLength = 2047;  // beyond every packet size here: oversized segments
constexpr uint32_t kMaxWriteLength = 4096;

[[noreturn]] void violated(const char* what, const trelk_stream_s* block) {
  std::fprintf(stderr, "stream engine property violated: %s (state %s)\n", what,
               block != nullptr ? trelk_stream_state_name(block) : "-");
  std::abort();
}

void require(bool holds, const char* what, const trelk_stream_s* block = nullptr) {
  if (!holds) violated(what, block);
}

uint8_t segmentByte(uint32_t seq, uint32_t i) {
  return static_cast<uint8_t>(seq * 131u + (seq >> 8) + i * 7u + 1u);
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
  uint32_t u32() { return (uint32_t{u16()} << 16) | u16(); }
  // Up to n bytes as they stand in the input.
  std::vector<uint8_t> cut(size_t n) {
    const size_t take = n < size_ - pos_ ? n : size_ - pos_;
    std::vector<uint8_t> bytes(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// What the harness knows of one block independently of the engine.
struct Side {
  trelk_stream_s block{};
  std::deque<SentWindow> inbox;              // sent by the other block, not yet delivered
  std::map<uint32_t, uint16_t> written;      // segment sizes as this side's writes cut them
  std::map<uint32_t, uint32_t> longestFed;   // longest data fed for a sequence number
  std::map<uint32_t, bool> corruptRead;      // which copy of a segment the reader saw
  uint32_t readSeq = 0, readOffset = 0;      // the reader's own position
  bool seenOpen = false;
  bool seenClosed = false;
  trelk_stream_tcb last{};                   // at the previous check, once open
};

Side g_sides[2];  // 0 answers, 1 opened

Side& sideOf(const trelk_stream_s* block) { return block == &g_sides[0].block ? g_sides[0] : g_sides[1]; }
Side& peerOf(const trelk_stream_s* block) { return block == &g_sides[0].block ? g_sides[1] : g_sides[0]; }

bool buffersReady(const trelk_stream_tcb& tcb) {
  return tcb.xmitBuffers != nullptr && tcb.recvBuffers != nullptr && tcb.cfg.xmitWinSize > 0 &&
         tcb.cfg.recvWinSize > 0;
}

bool closed(uint32_t state) { return state == ST_CLOSED || state == ST_CLOSED_ABORTED; }

// A sequence number "after or at" another, for the receive side whose numbers the peer chose.
bool notBefore(uint32_t a, uint32_t b) { return a - b < 0x80000000u; }

// Every window the engine sends: it decodes (the fake checks), and a data segment is one that
// this side wrote, with the bytes written, inside the send window.
void checkSent(const SentWindow& sent) {
  const trelk_stream_s* block = sent.block;
  const trelk_stream_tcb& tcb = block->tcb;
  const uint8_t type = sent.window.type;
  require(type == TRELK_WIN_ACK || type == TRELK_WIN_RST || type == TRELK_WIN_FIN_ACK || type == TRELK_WIN_SYN ||
              type == TRELK_WIN_SYN_ACK,
          "a window of an unknown type was sent", block);
  require(sent.sack.count <= TRELK_STREAM_SACK_MAX, "more SACK pairs than a record holds", block);
  // What is acknowledged was received.
  require(sent.window.ack - tcb.recvNext <= tcb.recvTop - tcb.recvNext, "an acknowledgement beyond recvTop", block);
  for (uint8_t i = 0; i < sent.sack.count; ++i) {
    const trelk_stream_sack_pair& p = sent.sack.pairs[i];
    require(p.end - p.start >= 1 && p.end - p.start <= tcb.cfg.recvWinSize, "a SACK pair outside the receive window",
            block);
    require(p.start - tcb.recvTop >= 1 && p.end - tcb.recvTop <= tcb.cfg.recvWinSize + 1u,
            "a SACK pair not above the first gap", block);
  }
  if (!sent.data.empty()) {
    const uint32_t s = sent.window.seq;
    require(type == TRELK_WIN_ACK, "data on a window other than ACK", block);
    require(s >= tcb.xmitFirst && s < tcb.xmitSeq, "data sent outside the send window", block);
    require(sent.data.size() <= tcb.cfg.xmitPacketSize, "a segment longer than the packet size", block);
    const Side& side = sideOf(block);
    const auto w = side.written.find(s);
    require(w != side.written.end() && w->second == sent.data.size(), "a segment sent that was not written so",
            block);
    for (size_t i = 0; i < sent.data.size(); ++i) {
      require(sent.data[i] == segmentByte(s, static_cast<uint32_t>(i)), "sent bytes differ from the written", block);
    }
  }
  Side& to = peerOf(block);
  if (to.inbox.size() >= kMaxQueued) to.inbox.pop_front();
  to.inbox.push_back(sent);
}

void checkSendRing(const trelk_stream_s* block, long& segments) {
  const trelk_stream_tcb& tcb = block->tcb;
  const uint32_t W = tcb.cfg.xmitWinSize;
  require(tcb.xmitFirst <= tcb.xmitLastSent && tcb.xmitLastSent <= tcb.xmitSeq,
          "xmitFirst <= xmitLastSent <= xmitSeq broken", block);
  require(tcb.xmitSeq - tcb.xmitFirst <= W, "more outstanding than the send window", block);
  uint32_t sentRecords = 0, marked = 0;
  for (uint32_t i = 0; i < W; ++i) {
    const trelk_stream_xmit_buffer& r = tcb.xmitBuffers[i];
    require(r.xstate <= B_SENT, "a send record in no known state", block);
    if (r.retransFlag) ++marked;
    if (r.xstate == B_IDLE) {
      require(!r.retransFlag, "an idle send record marked for retransmission", block);
      continue;
    }
    if (r.data != nullptr) ++segments;
    const uint32_t s = r.seq;
    require(s % W == i, "a send record in the wrong slot", block);
    require(s >= tcb.xmitFirst && s < tcb.xmitSeq && s != tcb.finSent, "a busy send record outside the window",
            block);
    require(r.xstate == (s < tcb.xmitLastSent ? B_SENT : B_QUEUED), "a send record's state against xmitLastSent",
            block);
    if (r.xstate == B_SENT) ++sentRecords;
    require(r.size >= 1 && r.size <= tcb.cfg.xmitPacketSize, "a send record's size", block);
    require(r.data != nullptr || tcb.streamState < ST_OPEN, "a busy send record without its data", block);
  }
  // Every sequence number from xmitLastSent on is queued data (or our FIN).
  for (uint32_t s = tcb.xmitLastSent; s < tcb.xmitSeq; ++s) {
    require(s == tcb.finSent || tcb.xmitBuffers[s % W].xstate == B_QUEUED, "a gap in the queued data", block);
  }
  require(marked == tcb.retransPending, "retransPending differs from the marked records", block);
  require(sentRecords == tcb.flightSize, "flightSize differs from the records in flight", block);
}

void checkReceiveRing(const trelk_stream_s* block) {
  const trelk_stream_tcb& tcb = block->tcb;
  const uint32_t W = tcb.cfg.recvWinSize;
  require(tcb.recvTop - tcb.recvNext <= W + 1, "recvTop too far ahead of recvNext", block);
  // Everything below recvTop was received: the segments not yet read are held (the FIN has none).
  for (uint32_t s = tcb.recvNext; s != tcb.recvTop; ++s) {
    if (tcb.recvFinSeen && s == tcb.recvFinSeq) continue;
    const trelk_stream_recv_buffer& slot = tcb.recvBuffers[utrelk::recvSlotIndex(tcb, s)];
    require(slot.seq == s && slot.size > slot.consumed, "a segment below recvTop is not held", block);
  }
  for (uint32_t i = 0; i < W; ++i) {
    const trelk_stream_recv_buffer& slot = tcb.recvBuffers[i];
    require(slot.size <= tcb.cfg.recvPacketSize, "a receive slot holds more than the packet size", block);
    require(slot.consumed <= slot.size, "a receive slot read beyond its size", block);
    if (slot.size > 0) {
      require(utrelk::recvSlotIndex(tcb, slot.seq) == i, "a receive slot holds a segment of another slot", block);
    }
  }
}

// The engine's invariants after a step; `last` keeps what must only move forward.
void check(Side& side) {
  trelk_stream_s* block = &side.block;
  const trelk_stream_tcb& tcb = block->tcb;
  require(tcb.streamState <= ST_CLOSED_ABORTED, "a state out of range", block);
  if (side.seenClosed) require(closed(tcb.streamState), "a closed stream came back", block);
  if (closed(tcb.streamState) && !side.seenClosed) {
    side.seenClosed = true;
    require((block->events & TRELK_EV_CLOSED) != 0, "closed without event 0x10", block);
    require(fakePlatform().notices[block].endStats == 1, "the end of a stream not reported once", block);
  }
  if (!buffersReady(tcb)) return;
  const bool open = tcb.streamState >= ST_OPEN;
  if (!open) return;
  if (side.seenOpen) {
    const trelk_stream_tcb& was = side.last;
    require(tcb.xmitFirst >= was.xmitFirst && tcb.xmitLastSent >= was.xmitLastSent && tcb.xmitSeq >= was.xmitSeq,
            "a send sequence number went back", block);
    require(tcb.advertisedWindow >= was.advertisedWindow, "the peer's window went back", block);
    require(notBefore(tcb.recvNext, was.recvNext) && notBefore(tcb.recvTop, was.recvTop),
            "a receive sequence number went back", block);
    require(tcb.finSent == was.finSent || was.finSent == 0, "the FIN moved", block);
  }
  side.seenOpen = true;
  side.last = tcb;
  block->events = 0;
  checkReceiveRing(block);
}

void checkAll() {
  long segments = 0;
  for (Side& side : g_sides) {
    check(side);
    if (side.block.tcb.xmitBuffers != nullptr && side.block.tcb.cfg.xmitWinSize > 0) {
      checkSendRing(&side.block, segments);
    }
  }
  require(segments == fakePlatform().liveSegments, "send segments allocated but not held by a record");
  for (const auto& line : fakePlatform().logLines) {
    if (line.first == 1) {
      std::fprintf(stderr, "fatal log: %s\n", line.second.c_str());
      violated("the engine logged a fatal error", nullptr);
    }
  }
  fakePlatform().logLines.clear();
}

std::vector<uint8_t> segmentBytes(uint32_t seq, uint16_t length, bool corrupt) {
  std::vector<uint8_t> bytes(length);
  for (uint16_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(segmentByte(seq, i) ^ (corrupt ? 0xFF : 0));
  }
  return bytes;
}

trelk_stream_sack_data readSack(Input& in, const trelk_stream_tcb& tcb) {
  trelk_stream_sack_data sack{};
  const uint8_t c = in.u8();
  sack.count = static_cast<uint8_t>((c & 0x7F) % (TRELK_STREAM_SACK_MAX + 1));
  for (uint8_t i = 0; i < sack.count; ++i) {
    if (c & 0x80) {
      // Near what was sent, where the pairs matter.
      sack.pairs[i].start = tcb.xmitFirst + static_cast<int8_t>(in.u8());
      sack.pairs[i].end = sack.pairs[i].start + (in.u8() % 16) - 2;
    } else {
      sack.pairs[i].start = in.u32();
      sack.pairs[i].end = in.u32();
    }
  }
  return sack;
}

// A decoded window written back reads as the same record.
void checkRoundTrip(const trelk_win_info& w, uint16_t length) {
  uint8_t bytes[TRELK_WIN_MAX_LENGTH];
  uint16_t n = 0;
  require(trelk_stream_encode_window(&w, bytes, &n), "encoding failed");
  const bool syn = (w.type & TRELK_WIN_SYN) != 0;
  const uint16_t expected = w.type == TRELK_WIN_ACK ? TRELK_WIN_ACK_LENGTH : syn ? TRELK_WIN_SYN_LENGTH : TRELK_WIN_BASE_LENGTH;
  require(n == expected && n <= length, "an encoded window's length");
  require(trelk_stream_window_payload_length(&w) == n + 4, "a payload length");
  trelk_win_info back{};
  require(trelk_stream_read_window(bytes, n, &back), "an encoded window does not decode");
  require(back.type == w.type && back.version == w.version && back.idCP == w.idCP && back.idSP == w.idSP &&
              back.seq == w.seq && back.ack == w.ack && back.advertisedWindow == w.advertisedWindow,
          "a window's header changed on the round trip");
  // The sender's receive sizes are the receiver's transmit sizes: written back, they swap.
  if (syn) {
    require(back.recvPacketSize == w.xmitPacketSize && back.recvWinSize == w.xmitWinSize &&
                back.xmitPacketSize == w.recvPacketSize && back.xmitWinSize == w.recvWinSize &&
                back.maxRetrans == w.maxRetrans && back.timeoutMsec == w.timeoutMsec &&
                back.enableWSRF == w.enableWSRF && back.enableSACK == w.enableSACK,
            "SYN options changed on the round trip");
  }
}

void feed(Side& side, const trelk_win_info& w, const uint8_t* data, uint32_t length,
          const trelk_stream_sack_data& sack) {
  if (length > 0) {
    uint32_t& longest = side.longestFed[w.seq];
    if (length > longest) longest = length;
  }
  trelk_stream_tcb_event(&side.block, &w, length > 0 ? data : nullptr, length, &sack);
}

// A window cut from the input as it stands.
void stepRawWindow(Side& side, Input& in, uint8_t op) {
  const std::vector<uint8_t> bytes = in.cut(in.u8() % (TRELK_WIN_MAX_LENGTH + 5));
  const uint16_t length = static_cast<uint16_t>(in.u16() & kMaxDataLength);
  const trelk_stream_sack_data sack = readSack(in, side.block.tcb);
  trelk_win_info w{};
  const trelk_win_info untouched{};
  if (!trelk_stream_read_window(bytes.data(), static_cast<uint16_t>(bytes.size()), &w)) {
    require(std::memcmp(&w, &untouched, sizeof w) == 0, "a failed decode wrote the record");
    return;
  }
  checkRoundTrip(w, static_cast<uint16_t>(bytes.size()));
  const std::vector<uint8_t> data = segmentBytes(w.seq, length, (op & 0x10) != 0);
  feed(side, w, data.data(), length, sack);
}

// A window built near the block's own sequence numbers, encoded, then decoded like any other.
void stepShapedWindow(Side& side, Input& in, uint8_t op) {
  static const uint8_t kTypes[] = {TRELK_WIN_ACK, TRELK_WIN_FIN_ACK, TRELK_WIN_SYN_ACK, TRELK_WIN_SYN,
                                   TRELK_WIN_RST, TRELK_WIN_ACK,     TRELK_WIN_FIN,     0x30};
  const trelk_stream_tcb& tcb = side.block.tcb;
  const uint8_t t = in.u8();
  trelk_win_info w{};
  w.type = (t & 0x08) ? in.u8() : kTypes[t & 7];
  w.version = 1;
  w.idCP = side.block.idCP;
  w.idSP = side.block.idSP;
  w.seq = ((t & 0x10) ? tcb.recvTop : tcb.recvNext) + static_cast<int8_t>(in.u8());
  w.ack = ((t & 0x20) ? tcb.xmitSeq : tcb.xmitFirst) + static_cast<int8_t>(in.u8());
  if (w.type == TRELK_WIN_ACK) w.advertisedWindow = in.u8();
  if ((w.type & TRELK_WIN_SYN) != 0) {
    w.recvPacketSize = in.u8();
    w.recvWinSize = in.u8();
    w.xmitPacketSize = in.u8();
    w.xmitWinSize = in.u8();
    w.maxRetrans = in.u8() % 8;
    const uint8_t flags = in.u8();
    w.enableWSRF = flags & 1;
    w.enableSACK = (flags >> 1) & 1;
    w.timeoutMsec = 100;
  }
  uint8_t bytes[TRELK_WIN_MAX_LENGTH];
  uint16_t n = 0;
  require(trelk_stream_encode_window(&w, bytes, &n), "encoding failed");
  const uint16_t length = static_cast<uint16_t>(in.u16() & kMaxDataLength);
  const trelk_stream_sack_data sack = readSack(in, tcb);
  trelk_win_info decoded{};
  if (!trelk_stream_read_window(bytes, n, &decoded)) {
    require(w.type == 0, "an encoded window does not decode");
    return;
  }
  checkRoundTrip(decoded, n);
  const std::vector<uint8_t> data = segmentBytes(decoded.seq, length, (op & 0x10) != 0);
  feed(side, decoded, data.data(), length, sack);
}

// A window the other block sent: delivered, dropped, or delivered and kept for a repeat.
void stepForward(Side& side, Input& in, uint8_t op) {
  const uint8_t pick = in.u8();
  if (side.inbox.empty()) return;
  const size_t k = pick % side.inbox.size();
  const SentWindow sent = side.inbox[k];
  if (!(op & 0x20)) side.inbox.erase(side.inbox.begin() + static_cast<std::ptrdiff_t>(k));
  if (op & 0x10) return;
  trelk_win_info w{};
  require(trelk_stream_read_window(sent.bytes.data(), static_cast<uint16_t>(sent.bytes.size()), &w),
          "a sent window does not decode");
  checkRoundTrip(w, static_cast<uint16_t>(sent.bytes.size()));
  feed(side, w, sent.data.data(), static_cast<uint32_t>(sent.data.size()), sent.sack);
}

void stepWrite(Side& side, Input& in) {
  trelk_stream_s* block = &side.block;
  const trelk_stream_tcb& tcb = block->tcb;
  const uint32_t length = in.u16() % (kMaxWriteLength + 1);
  const uint32_t first = tcb.xmitSeq;
  const uint32_t P = tcb.cfg.xmitPacketSize;
  // Cut as the engine cuts: whole packets from xmitSeq on.
  std::vector<uint8_t> bytes(length);
  for (uint32_t k = 0; k < length; ++k) {
    bytes[k] = P == 0 ? 0 : segmentByte(first + k / P, k % P);
  }
  // The segments the bytes would make, known before the write sends any of them.
  if (P > 0) {
    for (uint32_t k = 0; k < length; k += P) side.written[first + k / P] = static_cast<uint16_t>(length - k < P ? length - k : P);
  }
  utrelk_stream_hint hint = UTRELK_HINT_ARGUMENT_ERROR;
  const bool writeable = utrelk_stream_is_writeable(block);
  const size_t accepted = utrelk_stream_write(block, length > 0 ? bytes.data() : nullptr, length, &hint);
  const uint32_t segments = tcb.xmitSeq - first;
  side.written.erase(side.written.lower_bound(tcb.xmitSeq), side.written.end());
  require(hint == (writeable ? UTRELK_HINT_OK : UTRELK_HINT_READ_WRITE_ERROR), "a write's hint", block);
  require(accepted <= length, "a write accepted more than given", block);
  if (!writeable) {
    require(accepted == 0 && segments == 0, "a write on a side that is not writeable", block);
    return;
  }
  require(P > 0 ? segments == (accepted + P - 1) / P : segments == 0, "segments queued for the bytes accepted",
          block);
  // A write stops only between whole segments: every segment queued was cut as expected.
  if (segments > 0) {
    const uint32_t last = static_cast<uint32_t>(accepted) - (segments - 1) * P;
    require(side.written[first + segments - 1] == last, "the last segment queued", block);
  }
}

void stepCanWrite(Side& side) {
  utrelk_stream_hint hint = UTRELK_HINT_ARGUMENT_ERROR;
  const uint16_t room = utrelk_stream_can_write(&side.block, &hint);
  const bool writeable = utrelk_stream_is_writeable(&side.block);
  require(hint == (writeable ? UTRELK_HINT_OK : UTRELK_HINT_READ_WRITE_ERROR), "can_write's hint", &side.block);
  require(room == 0 || room == side.block.tcb.cfg.xmitPacketSize, "can_write offers other than one packet",
          &side.block);
}

// The bytes of segment seq from `offset` on: all as sent or all complemented, the same copy as any
// earlier read of the segment, never beyond the longest copy fed.
void checkRead(Side& side, uint32_t seq, uint32_t offset, const uint8_t* data, size_t n) {
  const auto fed = side.longestFed.find(seq);
  require(fed != side.longestFed.end() && offset + n <= fed->second, "a read gave more than the peer sent",
          &side.block);
  const bool corrupt = data[0] != segmentByte(seq, offset);
  const auto seen = side.corruptRead.emplace(seq, corrupt);
  require(seen.first->second == corrupt, "two reads of a segment saw different copies", &side.block);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t expected = static_cast<uint8_t>(segmentByte(seq, offset + static_cast<uint32_t>(i)) ^ (corrupt ? 0xFF : 0));
    require(data[i] == expected, "read bytes are not the bytes received", &side.block);
  }
}

void syncReader(Side& side) {
  if (side.readSeq != side.block.tcb.recvNext) {
    side.readSeq = side.block.tcb.recvNext;
    side.readOffset = 0;
  }
}

void stepRead(Side& side, Input& in) {
  trelk_stream_s* block = &side.block;
  const uint8_t how = in.u8();
  syncReader(side);
  const uint8_t* data = nullptr;
  utrelk_stream_hint hint = UTRELK_HINT_ARGUMENT_ERROR;
  const size_t n = utrelk_stream_read(block, &data, &hint);
  require(hint == UTRELK_HINT_OK || n == 0, "a read that failed gave bytes", block);
  require(hint != UTRELK_HINT_CLOSED || closed(block->tcb.streamState), "hint closed on a stream not closed", block);
  if (n == 0) return;
  require(data != nullptr && n <= block->tcb.cfg.recvPacketSize, "a read longer than a segment", block);
  checkRead(side, side.readSeq, side.readOffset, data, n);
  switch (how % 4) {
    case 0:  // all of it
    case 1: {  // part of it
      const size_t take = how % 4 == 0 ? n : 1 + (how >> 2) % n;
      require(utrelk_stream_ack(block, data, take, &hint), "acknowledging what was read failed", block);
      side.readOffset += static_cast<uint32_t>(take);
      if (take == n) {
        require(block->tcb.recvNext == side.readSeq + 1 || closed(block->tcb.streamState),
                "a whole segment read did not move recvNext", block);
        side.readSeq += 1;
        side.readOffset = 0;
      }
      break;
    }
    case 2:  // more than was read
      require(!utrelk_stream_ack(block, data, n + 1, &hint), "acknowledging more than was read passed", block);
      break;
    case 3:  // another pointer
      require(!utrelk_stream_ack(block, data + 1, 1, &hint), "acknowledging another pointer passed", block);
      break;
  }
}

void stepReadBuffer(Side& side, Input& in) {
  trelk_stream_s* block = &side.block;
  const trelk_stream_tcb& tcb = block->tcb;
  const size_t length = in.u8() * 8u;
  syncReader(side);
  // The segments readable in order now, as the receive slots hold them.
  struct Chunk {
    uint32_t seq, offset, size;
  };
  std::vector<Chunk> chunks;
  if (tcb.recvBuffers != nullptr && tcb.cfg.recvWinSize > 0 && !closed(tcb.streamState)) {
    for (uint32_t s = tcb.recvNext, k = 0; k < tcb.cfg.recvWinSize && (!tcb.recvFinSeen || s != tcb.recvFinSeq); ++s, ++k) {
      const trelk_stream_recv_buffer& slot = tcb.recvBuffers[utrelk::recvSlotIndex(tcb, s)];
      if (slot.seq != s || slot.size <= slot.consumed) break;
      chunks.push_back(Chunk{s, slot.consumed, slot.size});
    }
  }
  std::vector<uint8_t> buffer(length);
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  const size_t n = utrelk_stream_read_buf(block, length > 0 ? buffer.data() : nullptr, length, &hint);
  if (length == 0) {
    require(hint == UTRELK_HINT_ARGUMENT_ERROR && n == 0, "a copying read into no buffer", block);
    return;
  }
  require(n <= length, "a copying read overran its buffer", block);
  require(hint == UTRELK_HINT_OK || n == 0, "a copying read that failed gave bytes", block);
  size_t done = 0;
  for (const Chunk& c : chunks) {
    if (done == n) break;
    const size_t take = n - done < c.size - c.offset ? n - done : c.size - c.offset;
    require(c.offset == (c.seq == side.readSeq ? side.readOffset : 0), "a slot's read position", block);
    checkRead(side, c.seq, c.offset, buffer.data() + done, take);
    done += take;
    side.readSeq = c.seq;
    side.readOffset = c.offset + static_cast<uint32_t>(take);
    if (side.readOffset == c.size) {
      side.readSeq = c.seq + 1;
      side.readOffset = 0;
    }
  }
  require(done == n, "a copying read gave bytes of no readable segment", block);
  if (n > 0) {
    require(tcb.recvNext == side.readSeq || (tcb.recvFinSeen && tcb.recvNext == tcb.recvFinSeq + 1),
            "recvNext after a copying read", block);
  }
}

void stepTime(Input& in, uint8_t op) {
  const uint8_t b = in.u8();
  fakePlatform().advance((op & 0x10) ? b * 256u : b * 4u);
  for (Side& side : g_sides) trelk_stream_tcb_check_xmit(&side.block, true, false);
}

void stepPlatform(Input& in) {
  const uint8_t b = in.u8();
  auto& fake = fakePlatform();
  fake.failNextSends = b & 3;
  fake.failAlloc = (b & 4) != 0;
  fake.canAlloc = (b & 8) == 0;
  fake.reliable = (b & 16) != 0;
}

void stepNextEvent(Side& side) {
  const trelk_clock_stamp far = fakePlatform().now + 1000000;
  trelk_clock_stamp stamp = far;
  trelk_stream_tcb_update_next_event(&side.block, &stamp);
  require(stamp <= far, "the next event moved later", &side.block);
  if (closed(side.block.tcb.streamState)) require(stamp == far, "a closed stream asked for a wake-up", &side.block);
}

void configure(Side& side, Input& in) {
  trelk_stream_config cfg{};
  cfg.recvPacketSize = static_cast<uint16_t>(1 + in.u8());
  cfg.recvWinSize = static_cast<uint16_t>(1 + in.u8() % 16);
  cfg.xmitPacketSize = static_cast<uint16_t>(1 + in.u8());
  cfg.xmitWinSize = static_cast<uint16_t>(1 + in.u8() % 16);
  cfg.maxRetrans = in.u8() % 8;
  cfg.timeoutMsec = in.u8();
  const uint8_t flags = in.u8();
  cfg.enableWSRF = flags & 1;
  cfg.enableSACK = (flags >> 1) & 1;
  trelk::test::initBlock(side.block, cfg);
  side.block.initialTimeout = in.u8();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& fake = fakePlatform();
  fake.reset();
  fake.recordSent = false;
  fake.onSend = checkSent;
  Input in(data, size);
  for (Side& side : g_sides) {
    side = Side{};
    configure(side, in);
  }
  trelk_stream_tcb_open(&g_sides[1].block);
  checkAll();
  for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    Side& side = g_sides[op >> 7];
    switch (op & 0x0F) {
      case 0: stepRawWindow(side, in, op); break;
      case 1: stepShapedWindow(side, in, op); break;
      case 2: case 3: stepForward(side, in, op); break;
      case 4: stepWrite(side, in); break;
      case 5: stepRead(side, in); break;
      case 6: stepReadBuffer(side, in); break;
      case 7: stepCanWrite(side); break;
      case 8: stepTime(in, op); break;
      case 9: trelk_stream_tcb_check_xmit(&side.block, false, (op & 0x10) != 0); break;
      case 10: (void)utrelk_stream_close(&side.block); break;
      case 11: (void)utrelk_stream_force_close(&side.block); break;
      case 12:
        if (op & 0x10) trelk_stream_tcb_on_connection_released(&side.block);
        else trelk_stream_tcb_on_connection_closed(&side.block);
        break;
      case 13: stepPlatform(in); break;
      case 14: stepNextEvent(side); break;
      case 15: {
        utrelk_stream_stats stats{};
        (void)utrelk_stream_get_stats(&side.block, &stats);
        utrelk_stream_dump_state(&side.block);
        break;
      }
    }
    checkAll();
  }
  fake.onSend = nullptr;
  for (Side& side : g_sides) utrelk_stream_release(&side.block);
  require(fake.liveSegments == 0, "send segments left after the release");
  fake.reset();
  return 0;
}
