#pragma once
// What the stream engine needs from its surroundings. The engine links none of these: the
// program's framing layer provides them, engine tests a fake. All are called with the caller's
// serialisation of the control block held.
#include <stdarg.h>

#include "utrelk/src/utrelk/utrelk_stream_types.h"

// Sends one packet on the stream's tag: a WINDOW of this type and sequence number with the
// block's ids, utrelk_stream_ack_number_to_send and (type 0x10 only)
// utrelk_stream_advertised_window_size, then the option bytes when given, a SACK payload when
// sack->count > 0, and the data. On success it sets tcb.ackSent to the acknowledgement number
// sent, counts stats.sentPackets, sets tcb.ackStamp to now + 2 * cfg.timeoutMsec and returns
// true; false means nothing was sent.
UTRELK_API_NODISCARD bool build_and_send_packet(trelk_stream_s* block, uint8_t type, uint32_t seq,
                                                    const uint8_t* options, size_t optionsLength,
                                                    const uint8_t* data, uint16_t dataLength,
                                                    trelk_stream_sack_data* sack);
// Provides tcb.xmitBuffers (cfg.xmitWinSize zeroed records) and tcb.recvBuffers
// (cfg.recvWinSize zeroed slots, each with its own cfg.recvPacketSize bytes). The engine refuses
// to open a stream that got none.
UTRELK_API void utrelk_stream_init_buffers(trelk_stream_s* block);
UTRELK_API void utrelk_stream_accept(trelk_stream_s* block);
UTRELK_API void stream_reset(trelk_stream_s* block);
UTRELK_API bool utrelk_stream_is_connection_reliable(trelk_stream_s* block);
UTRELK_API void* utrelk_stream_alloc_send_segment(size_t size);
UTRELK_API void utrelk_stream_free_send_segment(void* segment);
UTRELK_API bool utrelk_stream_can_alloc_send_segment(void);
// Kind 8: the stream ended.
UTRELK_API void utrelk_stream_send_stats(trelk_stream_s* block, int kind);

// Clock.
UTRELK_API trelk_clock_stamp trelkGetStamp(void);
UTRELK_API void trelkSetFutureStamp(trelk_clock_stamp* stamp, int milliseconds);
UTRELK_API bool trelkIsStampPassed(const trelk_clock_stamp* stamp);
UTRELK_API bool trelkStampLess(const trelk_clock_stamp* a, const trelk_clock_stamp* b);
UTRELK_API bool trelkStampLessOrEqual(const trelk_clock_stamp* a, const trelk_clock_stamp* b);
UTRELK_API int64_t trelkStampDiff(const trelk_clock_stamp* a, const trelk_clock_stamp* b);
UTRELK_API int32_t trelkStampDiff2ms(int32_t difference);
UTRELK_API void trelk_update_min_stamp(trelk_clock_stamp* a, const trelk_clock_stamp* b);

// Logging. Engine levels: 1 fatal, 2 error, 4 warning, 8 information, 16 one line per packet,
// 32 details, 64 dumps of data bytes.
UTRELK_API void stream_log(int level, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
UTRELK_API void stream_log_buffer(int level, const char* file, unsigned line, const uint8_t* buffer,
                                  size_t length, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
UTRELK_API void stream_log_fatal(const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
