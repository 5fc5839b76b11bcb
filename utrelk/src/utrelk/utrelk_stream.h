#pragma once
// The engine's public wrappers: the names the stream driver uses.
#include "utrelk/src/utrelk/utrelk_stream_window.h"

UTRELK_API bool utrelk_stream_is_open(const trelk_stream_s* block);
UTRELK_API bool utrelk_stream_is_writeable(const trelk_stream_s* block);
UTRELK_API bool utrelk_stream_is_closed(const trelk_stream_s* block);
UTRELK_API bool utrelk_stream_is_readable(trelk_stream_s* block);
UTRELK_API bool utrelk_stream_close(trelk_stream_s* block);
UTRELK_API bool utrelk_stream_force_close(trelk_stream_s* block);
// Points at the next readable bytes without consuming them; utrelk_stream_ack consumes them.
UTRELK_API size_t utrelk_stream_read(trelk_stream_s* block, const uint8_t** data, utrelk_stream_hint* hint);
UTRELK_API size_t utrelk_stream_read_buf(trelk_stream_s* block, uint8_t* buffer, size_t length,
                                         utrelk_stream_hint* hint);
UTRELK_API_NODISCARD bool utrelk_stream_ack(trelk_stream_s* block, const uint8_t* data, size_t length,
                                            utrelk_stream_hint* hint);
UTRELK_API size_t utrelk_stream_write(trelk_stream_s* block, const uint8_t* data, size_t length,
                                      utrelk_stream_hint* hint);
UTRELK_API uint16_t utrelk_stream_can_write(trelk_stream_s* block, utrelk_stream_hint* hint);
