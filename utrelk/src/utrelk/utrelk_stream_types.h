#pragma once
// Records of the stream protocol engine: the control block of one stream, the decoded WINDOW,
// the SACK record, the send and receive rings and the statistics. Plain data with C layout; the
// caller owns every control block and serialises all calls on it.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define UTRELK_EXTERN_C extern "C"
#else
#define UTRELK_EXTERN_C
#endif
// Engine, platform and clock functions keep their names unmangled and visible.
#define UTRELK_API UTRELK_EXTERN_C __attribute__((visibility("default")))
#define UTRELK_API_NODISCARD UTRELK_EXTERN_C [[nodiscard]] __attribute__((visibility("default")))

// Milliseconds of the process's steady clock; compared as unsigned numbers.
typedef uint64_t trelk_clock_stamp;

// Connection states (tcb.streamState).
enum {
  ST_IDLE = 0,
  ST_SYN_SENT = 1,
  ST_SYN_RCVD = 2,
  ST_OPEN = 3,
  ST_FIN_WAIT_1 = 4,
  ST_FIN_WAIT_2 = 5,
  ST_CLOSING = 6,
  ST_TIME_WAIT = 7,
  ST_CLOSE_WAIT = 8,
  ST_LAST_ACK = 9,
  ST_CLOSED = 10,
  ST_CLOSED_ABORTED = 11
};

// Window type bits (first byte of a WINDOW).
enum {
  TRELK_WIN_SYN = 0x80,
  TRELK_WIN_FIN = 0x40,
  TRELK_WIN_RST = 0x20,
  TRELK_WIN_ACK = 0x10,
  TRELK_WIN_FIN_ACK = 0x50,
  TRELK_WIN_SYN_ACK = 0x90
};

// Event bits (block.events), set by the engine and cleared by the driver.
enum {
  TRELK_EV_READABLE = 0x01,
  TRELK_EV_WRITE_PROGRESS = 0x02,
  TRELK_EV_READ_END = 0x04,
  TRELK_EV_WRITE_END = 0x08,
  TRELK_EV_CLOSED = 0x10
};

// Send record states.
enum { B_IDLE = 0, B_QUEUED = 1, B_SENT = 2 };

// Sizes of a WINDOW: common part, pure ACK, SYN or SYN|ACK; the SYN option bytes.
enum {
  TRELK_WIN_BASE_LENGTH = 14,
  TRELK_WIN_ACK_LENGTH = 16,
  TRELK_WIN_SYN_LENGTH = 28,
  TRELK_WIN_SYN_OPTIONS_LENGTH = 14,
  TRELK_WIN_MAX_LENGTH = 28
};

enum { TRELK_STREAM_SACK_MAX = 4 };

typedef enum utrelk_stream_hint {
  UTRELK_HINT_OK = 0,
  UTRELK_HINT_CLOSED = 1,
  UTRELK_HINT_INVALID_STREAM = 2,
  UTRELK_HINT_READ_WRITE_ERROR = 3,
  UTRELK_HINT_ARGUMENT_ERROR = 4,
  UTRELK_HINT_UNABLE_TO_ACK = 5,
  UTRELK_HINT_ACK_TOO_MUCH = 6
} utrelk_stream_hint;

// Stream configuration, requested by the driver and negotiated with the peer. The requested
// window sizes must be at least 1.
typedef struct trelk_stream_config {
  uint16_t recvPacketSize;
  uint16_t recvWinSize;
  uint16_t xmitPacketSize;
  uint16_t xmitWinSize;
  uint16_t maxRetrans;
  uint16_t timeoutMsec;
  uint8_t enableWSRF;
  uint8_t enableSACK;
} trelk_stream_config;

// A decoded WINDOW. The SYN options are seen from the receiver's side: the sender's receive sizes
// are the receiver's transmit sizes and the other way round.
typedef struct trelk_win_info {
  uint8_t type;
  uint8_t version;
  uint16_t idCP;
  uint16_t idSP;
  uint32_t seq;
  uint32_t ack;
  uint16_t advertisedWindow;  // type 0x10 only
  uint16_t recvPacketSize;
  uint16_t recvWinSize;
  uint16_t xmitPacketSize;
  uint16_t xmitWinSize;
  uint16_t maxRetrans;
  uint16_t timeoutMsec;
  uint8_t enableWSRF;
  uint8_t enableSACK;
} trelk_win_info;

// Received sequence ranges [start, end).
typedef struct trelk_stream_sack_pair {
  uint32_t start;
  uint32_t end;
} trelk_stream_sack_pair;

typedef struct trelk_stream_sack_data {
  uint8_t count;  // 0 to 4
  trelk_stream_sack_pair pairs[TRELK_STREAM_SACK_MAX];
} trelk_stream_sack_data;

// One send-window slot; the record of sequence number s is xmitBuffers[s % cfg.xmitWinSize].
typedef struct trelk_stream_xmit_buffer {
  uint32_t seq;
  uint16_t size;
  uint8_t* data;  // cfg.xmitPacketSize bytes from utrelk_stream_alloc_send_segment, owned here
  uint32_t xstate;
  uint16_t nRetrans;
  trelk_clock_stamp sentStamp;
  uint16_t ackAfterCount;
  uint8_t retransFlag;  // 0, or marked: 1 by the time-out, 2 counted lost by acknowledgements
  // The sender's own bookkeeping, never on the wire: the place of this record's latest and of its
  // first transmission in the order of all data transmissions of the stream (tcb.sendCount).
  uint32_t sendOrder;
  uint32_t firstOrder;
  uint8_t resentAsLost;  // the latest resend followed a loss counted by acknowledgements
} trelk_stream_xmit_buffer;

// One receive-window slot; sequence number s goes to recvBuffers[s % cfg.recvWinSize].
typedef struct trelk_stream_recv_buffer {
  uint32_t seq;
  uint16_t size;      // 0: empty
  uint16_t consumed;  // bytes already read and acknowledged by the application
  uint8_t* data;      // cfg.recvPacketSize bytes provided by utrelk_stream_init_buffers, not owned
} trelk_stream_recv_buffer;

typedef struct utrelk_stat_time {
  uint32_t min;
  uint32_t max;
  uint32_t sum;
  uint32_t count;
} utrelk_stat_time;

typedef struct utrelk_stat_uint16 {
  uint16_t min;
  uint16_t max;
  uint32_t sum;
  uint32_t count;
} utrelk_stat_uint16;

typedef struct utrelk_stream_stats {
  uint32_t sentPackets;
  uint32_t sentBytes;
  uint32_t sentResentPackets;
  uint32_t reserved1;
  uint32_t receivedBytes;
  uint32_t receivedResentPackets;
  uint32_t reorderedOrLostPackets;
  uint32_t userWrite;
  uint32_t userRead;
  uint32_t reserved2;
  trelk_clock_stamp streamStart;
  uint32_t timeouts;
  uint32_t timeFirstMbReceived;
  uint32_t timeFirstMbSent;
  uint32_t rttMin;
  uint32_t rttMax;
  uint32_t rttAvg;
  uint32_t cwndMin;
  uint32_t cwndMax;
  uint32_t cwndAvg;
  uint32_t ssThresholdMin;
  uint32_t ssThresholdMax;
  uint32_t ssThresholdAvg;
  uint32_t flightSizeMin;
  uint32_t flightSizeMax;
  uint32_t flightSizeAvg;
  uint32_t sendSegmentAllocFailures;
} utrelk_stream_stats;

typedef struct trelk_stream_tcb {
  uint32_t streamState;
  trelk_stream_config requestedCfg;
  trelk_stream_config cfg;
  uint16_t retransCount;
  trelk_clock_stamp timeoutStamp;
  trelk_clock_stamp dataTimeoutStamp;
  trelk_clock_stamp ackStamp;
  uint32_t advertisedWindow;
  uint32_t finSent;
  uint32_t xmitFirst;
  uint32_t xmitLastSent;
  uint32_t xmitSeq;
  trelk_stream_xmit_buffer* xmitBuffers;
  uint32_t retransPending;
  uint16_t ackWSRFcount;
  uint32_t recvNext;
  uint32_t recvTop;
  uint32_t recvMax;
  uint32_t ackSent;
  uint32_t recvFinSeq;
  uint8_t recvFinSeen;
  // The peer's first data sequence number: receive slots are counted from it, since a window
  // that does not divide 2^32 would give two numbers of one window the same slot across the wrap.
  uint32_t recvBase;  // recvFinSeq holds the peer's FIN: any sequence number, 0 as well
  trelk_stream_recv_buffer* recvBuffers;
  uint32_t srtt;
  uint32_t rttVar;
  uint16_t rto;
  uint8_t firstRttSample;
  uint32_t cwnd;  // 16.16 fixed point segments
  uint16_t ssThreshold;
  uint16_t flightSize;
  uint8_t fastRecovery;
  // Data transmissions so far (first and again); numbers each one's place in the order of sending.
  uint32_t sendCount;
  // The latest place in that order of any transmission acknowledged so far.
  uint32_t ackedOrderMax;
  // Acknowledgements of later-sent segments that mark a segment lost: 2, raised when a segment
  // counted lost turns out to have been only overtaken.
  uint16_t reorderAllowance;
  // Retransmission time-outs since an acknowledgement last acknowledged anything.
  uint16_t timeoutsInRow;
  // The probe: armed by every send and every acknowledgement of something, due at probeStamp.
  trelk_clock_stamp probeStamp;
  uint8_t probeArmed;
  utrelk_stat_time rttStat;
  utrelk_stat_time cwndStat;
  utrelk_stat_uint16 ssThresholdStat;
  utrelk_stat_uint16 flightSizeStat;
} trelk_stream_tcb;

typedef struct trelk_stream_s {
  uint16_t streamTag;
  uint32_t state;
  uint16_t idCP;
  uint16_t idSP;
  uint16_t initialTimeout;
  uint16_t minRetrans;
  uint16_t maxRetransmissionTime;
  uint8_t events;
  utrelk_stream_stats stats;
  trelk_stream_tcb tcb;
} trelk_stream_s;
