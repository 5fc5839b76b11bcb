// The engine's public wrappers.
#include "utrelk/src/utrelk/utrelk_stream.h"

#include "utrelk/src/utrelk/utrelk_stream_internal.h"

bool utrelk_stream_is_open(const trelk_stream_s* block) { return trelk_stream_tcb_is_open(&block->tcb); }

bool utrelk_stream_is_writeable(const trelk_stream_s* block) {
  return trelk_stream_tcb_is_writeable(&block->tcb);
}

bool utrelk_stream_is_closed(const trelk_stream_s* block) { return trelk_stream_tcb_is_closed(block); }

bool utrelk_stream_is_readable(trelk_stream_s* block) { return trelk_stream_tcb_is_readable(block); }

bool utrelk_stream_close(trelk_stream_s* block) { return trelk_stream_tcb_close(block); }

bool utrelk_stream_force_close(trelk_stream_s* block) { return trelk_stream_tcb_force_close(block); }

size_t utrelk_stream_read(trelk_stream_s* block, const uint8_t** data, utrelk_stream_hint* hint) {
  ++block->stats.userRead;
  return trelk_stream_tcb_read(block, data, hint);
}

bool utrelk_stream_ack(trelk_stream_s* block, const uint8_t* data, size_t length, utrelk_stream_hint* hint) {
  *hint = UTRELK_HINT_OK;
  return trelk_stream_tcb_ack(block, data, length);
}

size_t utrelk_stream_write(trelk_stream_s* block, const uint8_t* data, size_t length, utrelk_stream_hint* hint) {
  ++block->stats.userWrite;
  UTRELK_LOG(utrelk::kDetail, "write size=%zu", length);
  if (!trelk_stream_tcb_is_writeable(&block->tcb)) {
    *hint = UTRELK_HINT_READ_WRITE_ERROR;
    return 0;
  }
  *hint = UTRELK_HINT_OK;
  const size_t accepted = trelk_stream_tcb_write(block, data, length);
  if (accepted > 0) {
    stream_log_buffer(utrelk::kDump, __FILE__, __LINE__, data, accepted, "Wrote on stream size %zu", accepted);
  }
  return accepted;
}

uint16_t utrelk_stream_can_write(trelk_stream_s* block, utrelk_stream_hint* hint) {
  if (!trelk_stream_tcb_is_writeable(&block->tcb)) {
    *hint = UTRELK_HINT_READ_WRITE_ERROR;
    return 0;
  }
  *hint = UTRELK_HINT_OK;
  return trelk_stream_tcb_can_write(block);
}
