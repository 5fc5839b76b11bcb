// Connection states of the stream engine: the WINDOW codec, negotiation, opening, the event
// table, the transmit check, closing, aborting and releasing.
#include <atomic>
#include <cstring>

#include "utrelk/src/utrelk/utrelk_stream_internal.h"

namespace utrelk {
namespace {

constexpr uint32_t kInitiatorFirstSeq = 10;
constexpr uint32_t kAnswererFirstSeq = 30;

std::atomic<uint16_t> g_idCP{0};
std::atomic<uint16_t> g_idSP{0};

// The counter's next value; 0 is skipped. Two streams opened at once get distinct steps.
uint16_t nextId(std::atomic<uint16_t>& counter) {
  uint16_t old = counter.load(std::memory_order_relaxed);
  uint16_t next;
  do {
    next = static_cast<uint16_t>(old + 1);
    if (next == 0) next = 1;
  } while (!counter.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return next;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) { return (uint32_t{get16(p)} << 16) | get16(p + 2); }

const char* stateName(uint32_t state) {
  static const char* const names[] = {"wIDLE",      "wSYN_SENT",   "wSYN_RCVD",  "wOPEN",
                                      "wFIN_WAIT_1", "wFIN_WAIT_2", "wCLOSING",   "wTIME_WAIT",
                                      "wCLOSE_WAIT", "wLAST_ACK",   "wCLOSED",    "wCLOSED_ABORTED"};
  return state < sizeof names / sizeof names[0] ? names[state] : "w???";
}

bool hasSyn(uint8_t type) { return (type & TRELK_WIN_SYN) != 0; }

const char* typeName(uint8_t type) {
  switch (type) {
    case TRELK_WIN_ACK: return "ACK";
    case TRELK_WIN_RST: return "RST";
    case TRELK_WIN_FIN_ACK: return "FIN|ACK";
    case TRELK_WIN_SYN: return "SYN";
    case TRELK_WIN_SYN_ACK: return "SYN|ACK";
    default:
      UTRELK_LOG(kDetail, "Type?: %u", type);
      return "?";
  }
}

// The 14 SYN option bytes of the block's configuration.
void synOptions(const trelk_stream_config& cfg, uint8_t* out) {
  out[0] = 0;
  out[1] = static_cast<uint8_t>((cfg.enableWSRF ? 1 : 0) + (cfg.enableSACK ? 2 : 0));
  put16(out + 2, cfg.recvPacketSize);
  put16(out + 4, cfg.recvWinSize);
  put16(out + 6, cfg.xmitPacketSize);
  put16(out + 8, cfg.xmitWinSize);
  put16(out + 10, cfg.maxRetrans);
  put16(out + 12, cfg.timeoutMsec);
}

uint16_t limitWindow(uint16_t offered, uint16_t requested) {
  if (offered >= requested) return requested;
  return offered == 0 ? 1 : offered;
}

uint16_t smaller(uint16_t a, uint16_t b) { return a < b ? a : b; }

void logStateError(const trelk_stream_s* block, const trelk_win_info* w) {
  UTRELK_LOG(kError, "Stream in state %i could not handle window of type %i, ack %i, seq %i",
             static_cast<int>(block->tcb.streamState), w->type, static_cast<int>(w->ack),
             static_cast<int>(w->seq));
}

bool ackOfOurFin(const trelk_stream_tcb& tcb, const trelk_win_info* w) {
  return tcb.finSent != 0 && w->ack == tcb.xmitSeq;
}

void enterTimeWait(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  changeState(block, ST_TIME_WAIT);
  tcb.retransCount = 0;
  tcb.timeoutStamp = now();
  block->events |= TRELK_EV_READ_END;
}

// Once the configuration is negotiated: buffers, then open. A platform that provided no buffers
// leaves nothing to run the stream on: it is aborted rather than opened.
void openWithBuffers(trelk_stream_s* block) {
  utrelk_stream_init_buffers(block);
  if (block->tcb.xmitBuffers == nullptr || block->tcb.recvBuffers == nullptr) {
    UTRELK_LOG(kError, "%u no stream buffers, aborting", block->streamTag);
    (void)trelk_stream_tcb_force_close(block);
    return;
  }
  changeState(block, ST_OPEN);
  utrelk_stream_accept(block);
}

void handleIdle(trelk_stream_s* block, const trelk_win_info* w) {
  if (w->type != TRELK_WIN_SYN) {
    logStateError(block, w);
    return;
  }
  block->state = 1;
  block->idCP = w->idCP;
  block->idSP = nextId(g_idSP);
  trelk_init_stream_tcb_state(&block->tcb, w, block);
  changeState(block, ST_SYN_RCVD);
  block->tcb.timeoutStamp = now();
}

void handleSynSent(trelk_stream_s* block, const trelk_win_info* w) {
  if (w->type != TRELK_WIN_SYN_ACK) return;
  trelk_limit_stream_config_syn_ack(block, w);
  openWithBuffers(block);
  if (block->tcb.streamState != ST_OPEN) return;
  trelk_stream_tcb& tcb = block->tcb;
  (void)send_data_packet(block, tcb.xmitSeq, nullptr, 0, 0, 0);
}

void handleSynRcvd(trelk_stream_s* block, const trelk_win_info* w) {
  trelk_stream_tcb& tcb = block->tcb;
  const bool matches = w->seq == tcb.recvNext && w->ack == tcb.xmitSeq;
  switch (w->type) {
    case TRELK_WIN_ACK:
    case TRELK_WIN_SYN_ACK:
      if (matches) openWithBuffers(block);
      return;
    case TRELK_WIN_FIN_ACK:
      if (matches) changeState(block, ST_CLOSED);
      return;
    case TRELK_WIN_SYN:
      UTRELK_LOG(kDetail, "Syn packet retransmission");
      return;
    default:
      logStateError(block, w);
  }
}

void handleOpenOrLater(trelk_stream_s* block, const trelk_win_info* w, const uint8_t* data,
                       uint32_t length, const trelk_stream_sack_data* sack) {
  trelk_stream_tcb& tcb = block->tcb;
  const uint32_t state = tcb.streamState;
  const bool isFin = w->type == TRELK_WIN_FIN_ACK;
  if (state == ST_FIN_WAIT_1) {
    UTRELK_LOG(kDetail, "Got packet in ST_FIN_WAIT_1 ack: %i, seq: %i, type: %i",
               static_cast<int>(w->ack), static_cast<int>(w->seq), w->type);
  }
  const bool accepted = w->type == TRELK_WIN_ACK || isFin ||
                        (state == ST_OPEN && w->type == TRELK_WIN_SYN_ACK);
  if (!accepted) {
    logStateError(block, w);
    return;
  }
  // In ST_LAST_ACK the data bytes are ignored.
  if (state == ST_LAST_ACK) {
    handle_data(block, w, nullptr, 0, sack);
  } else {
    handle_data(block, w, data, length, sack);
  }
  // The transmit check that ends the data path may have closed the stream (a FIN sent too often,
  // the end of TIME_WAIT): a closed stream stays closed, whatever else the window says.
  if (trelk_stream_tcb_is_closed(block)) return;
  switch (state) {
    case ST_OPEN:
      if (isFin) {
        consumeFin(block, w->seq);
        changeState(block, ST_CLOSE_WAIT);
        block->events |= TRELK_EV_READ_END | TRELK_EV_WRITE_END;
        tcb.retransCount = 0;
        tcb.timeoutStamp = now();
      }
      return;
    case ST_FIN_WAIT_1:
      if (isFin) {
        consumeFin(block, w->seq);
        if (ackOfOurFin(tcb, w)) {
          enterTimeWait(block);
        } else {
          changeState(block, ST_CLOSING);
          block->events |= TRELK_EV_READ_END;
        }
      } else if (ackOfOurFin(tcb, w)) {
        changeState(block, ST_FIN_WAIT_2);
      } else if (tcb.finSent == 0 && tcb.xmitSeq == tcb.xmitFirst) {
        tcb.timeoutStamp = now();
      }
      return;
    case ST_FIN_WAIT_2:
      if (isFin) {
        consumeFin(block, w->seq);
        enterTimeWait(block);
      }
      return;
    case ST_CLOSING:
      if (ackOfOurFin(tcb, w)) enterTimeWait(block);
      return;
    case ST_LAST_ACK:
      if (tcb.finSent != 0 && tcb.xmitSeq == tcb.xmitFirst && w->ack == tcb.xmitSeq) {
        changeState(block, ST_CLOSED);
      } else if (tcb.finSent == 0 && w->ack == tcb.xmitSeq) {
        tcb.timeoutStamp = now();
      }
      if (isFin) UTRELK_LOG(kDetail, "Retransmission of FIN|ACK");
      return;
    default:  // ST_TIME_WAIT, ST_CLOSE_WAIT: the data path only
      return;
  }
}

// Steps 1 and 5 of the transmit check for the handshake states.
void checkHandshake(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  if (!passed(tcb.timeoutStamp)) return;
  const bool initiator = tcb.streamState == ST_SYN_SENT;
  if (tcb.retransCount > tcb.cfg.maxRetrans) {
    UTRELK_LOG(initiator ? kError : kInfo, "retransCount > tcb->cfg.maxRetrans, releasing the stream");
    utrelk_stream_release(block);
    return;
  }
  uint8_t options[TRELK_WIN_SYN_OPTIONS_LENGTH];
  synOptions(tcb.cfg, options);
  const bool sent = build_and_send_packet(block, initiator ? TRELK_WIN_SYN : TRELK_WIN_SYN_ACK,
                                          tcb.xmitSeq, options, sizeof options, nullptr, 0, nullptr);
  UTRELK_LOG(kPacket, initiator ? "%u <-- [%u,%u] SYN (RETRANS: %u)" : "%u <-- [%u,%u] SYN|ACK (RETRANS: %u)",
             block->streamTag, tcb.xmitSeq, tcb.recvNext, tcb.retransCount);
  tcb.timeoutStamp = future(block->initialTimeout);
  tcb.ackStamp = future(2 * block->initialTimeout);
  if (sent) ++tcb.retransCount;
}

void checkFin(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  if (!(tcb.finSent != 0 || tcb.xmitSeq == tcb.xmitFirst) || !passed(tcb.timeoutStamp)) return;
  if (tcb.retransCount > tcb.cfg.maxRetrans) {
    UTRELK_LOG(kInfo, "retransCount > tcb->cfg.maxRetrans, releasing the stream");
    changeState(block, ST_CLOSED);
    return;
  }
  const uint32_t finSent = tcb.finSent, xmitFirst = tcb.xmitFirst, xmitSeq = tcb.xmitSeq;
  if (tcb.finSent == 0) {
    tcb.finSent = tcb.xmitFirst = tcb.xmitSeq;
    ++tcb.xmitSeq;
  }
  if (build_and_send_packet(block, TRELK_WIN_FIN_ACK, tcb.finSent, nullptr, 0, nullptr, 0, nullptr)) {
    UTRELK_LOG(kPacket, "%i <-- [%i,%i] FIN|ACK, RETRANS: %i", block->streamTag,
               static_cast<int>(tcb.finSent), static_cast<int>(tcb.recvNext), tcb.retransCount);
    tcb.xmitLastSent = tcb.finSent + 1;
    tcb.timeoutStamp = future(tcb.cfg.timeoutMsec);
    ++tcb.retransCount;
  } else {
    tcb.finSent = finSent;
    tcb.xmitFirst = xmitFirst;
    tcb.xmitSeq = xmitSeq;
  }
}

bool inDataStates(uint32_t state) {
  return state == ST_OPEN || state == ST_FIN_WAIT_1 || state == ST_CLOSING ||
         state == ST_CLOSE_WAIT || state == ST_LAST_ACK;
}

// Connection gone under the stream; `withReset` tells whether a RST can still reach the peer.
void connectionGone(trelk_stream_s* block, bool withReset) {
  const uint32_t state = block->tcb.streamState;
  if (state < ST_OPEN) {
    utrelk_stream_release(block);
  } else if (state != ST_CLOSED && state != ST_CLOSED_ABORTED) {
    if (withReset) sendReset(block);
    changeState(block, ST_CLOSED_ABORTED);
  }
}

}  // namespace

trelk_clock_stamp now() { return trelkGetStamp(); }

trelk_clock_stamp future(int milliseconds) {
  trelk_clock_stamp s;
  trelkSetFutureStamp(&s, milliseconds);
  return s;
}

bool passed(const trelk_clock_stamp& stamp) { return trelkIsStampPassed(&stamp); }

void changeState(trelk_stream_s* block, uint32_t state) {
  trelk_stream_tcb& tcb = block->tcb;
  if (tcb.streamState == state) return;
  UTRELK_LOG(kDetail, "%u STATE: %s -> %s", block->streamTag, stateName(tcb.streamState),
             stateName(state));
  tcb.streamState = state;
  if (state == ST_CLOSED || state == ST_CLOSED_ABORTED) {
    block->events |= TRELK_EV_CLOSED;
    utrelk_stream_send_stats(block, 8);
  }
}

void sendReset(trelk_stream_s* block) {
  const trelk_stream_tcb& tcb = block->tcb;
  UTRELK_LOG(kPacket, "%u <-- [%u,%u] RST ", block->streamTag, tcb.xmitSeq,
             utrelk_stream_ack_number_to_send(&tcb));
  (void)build_and_send_packet(block, TRELK_WIN_RST, tcb.xmitSeq, nullptr, 0, nullptr, 0, nullptr);
}

void consumeFin(trelk_stream_s* block, uint32_t finSeq) {
  trelk_stream_tcb& tcb = block->tcb;
  tcb.recvFinSeq = finSeq;
  tcb.recvFinSeen = 1;
  // The FIN follows the last data received without a gap: acknowledging it must not wait for the
  // reader, or a stream acknowledging on receipt would never acknowledge the FIN.
  if (tcb.recvTop == finSeq) ++tcb.recvTop;
  if (tcb.recvNext == finSeq) tcb.recvNext = finSeq + 1;
}

}  // namespace utrelk

using namespace utrelk;

void utrelk_stream_init_data_structure(trelk_stream_s* block) {
  std::memset(block, 0, sizeof *block);
  const trelk_clock_stamp t = now();
  block->tcb.timeoutStamp = block->tcb.dataTimeoutStamp = block->tcb.ackStamp = t;
  block->stats.streamStart = t;
}

void trelk_init_stream_state_initiator(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  tcb.cfg = tcb.requestedCfg;
  tcb.xmitSeq = kInitiatorFirstSeq;
  tcb.retransCount = 0;
  utrelk_stream_secondary_data_structure_init(block);
  block->idCP = nextId(g_idCP);
  block->state = 1;
}

void trelk_stream_tcb_open(trelk_stream_s* block) {
  trelk_init_stream_state_initiator(block);
  changeState(block, ST_SYN_SENT);
  block->tcb.timeoutStamp = now();
}

void trelk_limit_stream_config(trelk_stream_tcb* tcb, const trelk_win_info* syn) {
  const trelk_stream_config& req = tcb->requestedCfg;
  trelk_stream_config& cfg = tcb->cfg;
  cfg.recvPacketSize = smaller(syn->recvPacketSize, req.recvPacketSize);
  cfg.xmitPacketSize = smaller(syn->xmitPacketSize, req.xmitPacketSize);
  cfg.maxRetrans = smaller(syn->maxRetrans, req.maxRetrans);
  cfg.recvWinSize = limitWindow(syn->recvWinSize, req.recvWinSize);
  cfg.xmitWinSize = limitWindow(syn->xmitWinSize, req.xmitWinSize);
  cfg.timeoutMsec = req.timeoutMsec;
  cfg.enableWSRF = syn->enableWSRF;
  cfg.enableSACK = syn->enableSACK;
}

void trelk_limit_stream_config_syn_ack(trelk_stream_s* block, const trelk_win_info* synAck) {
  trelk_stream_tcb& tcb = block->tcb;
  trelk_limit_stream_config(&tcb, synAck);
  block->idSP = synAck->idSP;
  tcb.recvBase = tcb.recvNext = tcb.recvTop = tcb.recvMax = synAck->seq;
  ++tcb.xmitSeq;
  tcb.xmitFirst = tcb.xmitLastSent = tcb.xmitSeq;
  tcb.advertisedWindow = synAck->ack + tcb.cfg.xmitWinSize;
}

void trelk_init_stream_tcb_state(trelk_stream_tcb* tcb, const trelk_win_info* syn, trelk_stream_s* block) {
  trelk_limit_stream_config(tcb, syn);
  tcb->xmitSeq = tcb->xmitFirst = tcb->xmitLastSent = kAnswererFirstSeq;
  tcb->recvBase = tcb->recvNext = tcb->recvTop = tcb->recvMax = syn->seq + 1;
  tcb->retransCount = 0;
  tcb->advertisedWindow = syn->ack + tcb->cfg.xmitWinSize;
  utrelk_stream_secondary_data_structure_init(block);
}

void trelk_stream_tcb_event(trelk_stream_s* block, const trelk_win_info* w, const uint8_t* data,
                            uint32_t length, const trelk_stream_sack_data* sack) {
  trelk_stream_tcb& tcb = block->tcb;
  UTRELK_LOG(kPacket, "%u --> [%u,%u] %s, advertisedWindow %u, %d bytes", block->streamTag, w->seq,
             w->ack, typeName(w->type), w->advertisedWindow, static_cast<int>(length));
  if (w->type == TRELK_WIN_ACK) {
    const uint32_t offered = w->ack + w->advertisedWindow;
    const uint32_t old = tcb.advertisedWindow;
    if (offered > old) {
      tcb.advertisedWindow = offered;
      block->events |= TRELK_EV_WRITE_PROGRESS;
      const uint32_t growth = offered - old;
      if (old == tcb.xmitFirst) utrelk_cwnd_add(&tcb.cwnd, static_cast<uint16_t>(growth > 0xFFFF ? 0xFFFF : growth));
    }
  }
  if ((w->type & TRELK_WIN_RST) != 0) {
    changeState(block, ST_CLOSED_ABORTED);
    return;
  }
  switch (tcb.streamState) {
    case ST_IDLE:
      handleIdle(block, w);
      return;
    case ST_SYN_SENT:
      handleSynSent(block, w);
      return;
    case ST_SYN_RCVD:
      handleSynRcvd(block, w);
      return;
    case ST_CLOSED:
    case ST_CLOSED_ABORTED:
      sendReset(block);
      return;
    default:
      handleOpenOrLater(block, w, data, length, sack);
  }
}

void trelk_stream_tcb_check_xmit(trelk_stream_s* block, bool timedEvent, bool forceAck) {
  trelk_stream_tcb& tcb = block->tcb;
  const uint32_t state = tcb.streamState;
  if (state == ST_CLOSED || state == ST_CLOSED_ABORTED) return;
  if (state == ST_SYN_SENT || state == ST_SYN_RCVD) checkHandshake(block);
  if (inDataStates(state) && tcb.finSent == 0) dataWork(block, timedEvent);
  if (tcb.streamState == ST_TIME_WAIT && passed(tcb.timeoutStamp)) changeState(block, ST_CLOSED);
  const uint32_t finState = tcb.streamState;
  if (finState == ST_FIN_WAIT_1 || finState == ST_CLOSING || finState == ST_LAST_ACK) checkFin(block);
  if (tcb.streamState >= ST_OPEN && tcb.streamState <= ST_CLOSED) sendAckIfDue(block, forceAck);
  if (passed(tcb.timeoutStamp)) tcb.timeoutStamp = future(tcb.cfg.timeoutMsec);
  if (passed(tcb.ackStamp)) tcb.ackStamp = future(tcb.cfg.timeoutMsec);
}

// Only what a timer can change is an event: a stream waiting for a SYN, or open with nothing
// outstanding and no extra acknowledgement due, has none, and its pulse sleeps until a packet
// or the application wakes it. Its time-out stamp there paces nothing: before a SYN it comes
// round every 0 ms (no configuration yet), and the pulse would spin on it.
void trelk_stream_tcb_update_next_event(trelk_stream_s* block, trelk_clock_stamp* stamp) {
  const trelk_stream_tcb& tcb = block->tcb;
  const uint32_t state = tcb.streamState;
  if (state == ST_CLOSED || state == ST_CLOSED_ABORTED || state == ST_IDLE) return;
  if (tcb.xmitLastSent > tcb.xmitFirst && state >= ST_OPEN && tcb.finSent == 0) {
    trelk_update_min_stamp(stamp, &tcb.dataTimeoutStamp);
    if (tcb.probeArmed) trelk_update_min_stamp(stamp, &tcb.probeStamp);
  }
  if (state == ST_OPEN || state == ST_CLOSE_WAIT) {
    if (tcb.cfg.enableWSRF && tcb.ackWSRFcount < tcb.cfg.maxRetrans) trelk_update_min_stamp(stamp, &tcb.ackStamp);
    return;
  }
  trelk_update_min_stamp(stamp, &tcb.timeoutStamp);
}

bool trelk_stream_tcb_close(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  switch (tcb.streamState) {
    case ST_OPEN:
    case ST_CLOSE_WAIT:
      changeState(block, tcb.streamState == ST_OPEN ? ST_FIN_WAIT_1 : ST_LAST_ACK);
      tcb.retransCount = 0;
      tcb.timeoutStamp = now();
      block->events |= TRELK_EV_WRITE_END;
      break;
    case ST_IDLE:
    case ST_SYN_SENT:
    case ST_SYN_RCVD:
      changeState(block, ST_CLOSED);
      break;
    default:
      break;
  }
  return trelk_stream_tcb_is_closed(block);
}

bool trelk_stream_tcb_force_close(trelk_stream_s* block) {
  if (trelk_stream_tcb_is_closed(block)) return true;
  sendReset(block);
  changeState(block, ST_CLOSED_ABORTED);
  return true;
}

void trelk_stream_tcb_on_connection_closed(trelk_stream_s* block) { connectionGone(block, true); }

void trelk_stream_tcb_on_connection_released(trelk_stream_s* block) { connectionGone(block, false); }

void trelk_stream_tcb_release(trelk_stream_s* block) {
  trelk_stream_tcb& tcb = block->tcb;
  if (!trelk_stream_tcb_is_closed(block)) {
    UTRELK_LOG(kDetail, "Releasing stream in state %d - %s", static_cast<int>(tcb.streamState),
               trelk_stream_tcb_state_name(&tcb));
  }
  if (tcb.xmitBuffers == nullptr) return;
  for (uint32_t i = 0; i < tcb.cfg.xmitWinSize; ++i) {
    trelk_stream_xmit_buffer& r = tcb.xmitBuffers[i];
    if (r.xstate == B_IDLE) continue;
    if (r.data != nullptr) utrelk_stream_free_send_segment(r.data);
    r.data = nullptr;
  }
}

void utrelk_stream_release(trelk_stream_s* block) {
  trelk_stream_tcb_release(block);
  stream_reset(block);
}

bool trelk_stream_tcb_is_open(const trelk_stream_tcb* tcb) {
  return tcb->streamState >= ST_OPEN && tcb->streamState <= ST_LAST_ACK;
}

bool trelk_stream_tcb_is_writeable(const trelk_stream_tcb* tcb) {
  return tcb->streamState == ST_OPEN || tcb->streamState == ST_CLOSE_WAIT;
}

const char* trelk_stream_tcb_state_name(const trelk_stream_tcb* tcb) {
  return stateName(tcb->streamState);
}

bool trelk_stream_tcb_is_closed(const trelk_stream_s* block) {
  return block->tcb.streamState == ST_CLOSED || block->tcb.streamState == ST_CLOSED_ABORTED;
}

const char* trelk_stream_state_name(const trelk_stream_s* block) {
  return trelk_stream_tcb_state_name(&block->tcb);
}

bool trelk_stream_read_window(const uint8_t* bytes, uint16_t length, trelk_win_info* window) {
  if (bytes == nullptr || length < TRELK_WIN_BASE_LENGTH) return false;
  const uint8_t type = bytes[0];
  if (type == 0) {
    UTRELK_LOG(kError, "failed to read window");
    return false;
  }
  if (type == TRELK_WIN_ACK && length < TRELK_WIN_ACK_LENGTH) return false;
  if (hasSyn(type) && length < TRELK_WIN_SYN_LENGTH) return false;
  // Complete: only now is the caller's record written.
  window->type = type;
  window->version = bytes[1];
  window->idCP = get16(bytes + 2);
  window->idSP = get16(bytes + 4);
  window->seq = get32(bytes + 6);
  window->ack = get32(bytes + 10);
  if (type == TRELK_WIN_ACK) {
    window->advertisedWindow = get16(bytes + 14);
    return true;
  }
  if (!hasSyn(type)) return true;
  const uint8_t flags = bytes[15];
  window->enableWSRF = flags & 1;
  if (window->enableWSRF) UTRELK_LOG(kDetail, "WSRF: Enabled by peer");
  window->enableSACK = (flags >> 1) & 1;
  if (window->enableSACK) UTRELK_LOG(kDetail, "SACK: Enabled by peer");
  window->xmitPacketSize = get16(bytes + 16);
  window->xmitWinSize = get16(bytes + 18);
  window->recvPacketSize = get16(bytes + 20);
  window->recvWinSize = get16(bytes + 22);
  window->maxRetrans = get16(bytes + 24);
  window->timeoutMsec = get16(bytes + 26);
  return true;
}

bool trelk_stream_encode_window(const trelk_win_info* w, uint8_t* out, uint16_t* length) {
  out[0] = w->type;
  out[1] = w->version;
  put16(out + 2, w->idCP);
  put16(out + 4, w->idSP);
  put32(out + 6, w->seq);
  put32(out + 10, w->ack);
  uint16_t n = TRELK_WIN_BASE_LENGTH;
  if (w->type == TRELK_WIN_ACK) {
    put16(out + 14, w->advertisedWindow);
    n = TRELK_WIN_ACK_LENGTH;
  } else if (hasSyn(w->type)) {
    trelk_stream_config cfg{w->recvPacketSize, w->recvWinSize, w->xmitPacketSize, w->xmitWinSize,
                            w->maxRetrans,     w->timeoutMsec, w->enableWSRF,     w->enableSACK};
    synOptions(cfg, out + 14);
    n = TRELK_WIN_SYN_LENGTH;
  }
  *length = n;
  return true;
}

void trelk_stream_make_rst_response_window(const trelk_win_info* received, trelk_win_info* reply) {
  std::memset(reply, 0, sizeof *reply);
  reply->type = TRELK_WIN_RST;
  reply->version = received->version;
  reply->idCP = received->idCP;
  reply->idSP = received->idSP;
  reply->seq = received->ack;
  reply->ack = received->seq + 1;
}

uint16_t trelk_stream_window_payload_length(const trelk_win_info* window) {
  constexpr uint16_t kPayloadHeader = 4;
  if (window->type == TRELK_WIN_ACK) return TRELK_WIN_ACK_LENGTH + kPayloadHeader;
  if (hasSyn(window->type)) return TRELK_WIN_SYN_LENGTH + kPayloadHeader;
  return TRELK_WIN_BASE_LENGTH + kPayloadHeader;
}
