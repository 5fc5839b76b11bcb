// The stream registry, and the engine's platform functions that reach a stream through it (the
// engine calls them with that stream's mutex held).
#include "comm/streaming/stream_singleton.h"

#include <cstdlib>

#include "comm/streaming/streamc.h"
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace trelk {

void StreamSingleton::add(const std::shared_ptr<StreamC>& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_[stream->controlBlock()] = stream;
}

std::shared_ptr<StreamC> StreamSingleton::getStream(trelk_stream_s* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(block);
  return it == streams_.end() ? std::shared_ptr<StreamC>() : it->second.lock();
}

void StreamSingleton::remove(trelk_stream_s* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(block);
}

}  // namespace trelk

namespace {
std::shared_ptr<trelk::StreamC> streamOf(trelk_stream_s* block) {
  return trelk::StreamSingleton::get().getStream(block);
}
}  // namespace

bool build_and_send_packet(trelk_stream_s* block, uint8_t type, uint32_t seq, const uint8_t* options,
                           size_t optionsLength, const uint8_t* data, uint16_t dataLength,
                           trelk_stream_sack_data* sack) {
  std::shared_ptr<trelk::StreamC> stream = streamOf(block);
  return stream && stream->buildAndSendPacket(type, seq, options, optionsLength, data, dataLength, sack);
}

void utrelk_stream_accept(trelk_stream_s* block) {
  if (std::shared_ptr<trelk::StreamC> stream = streamOf(block)) stream->accept();
}

void stream_reset(trelk_stream_s* block) {
  if (std::shared_ptr<trelk::StreamC> stream = streamOf(block)) stream->reset();
}

void utrelk_stream_init_buffers(trelk_stream_s* block) {
  if (std::shared_ptr<trelk::StreamC> stream = streamOf(block)) (void)stream->initBuffers();
}

bool utrelk_stream_is_connection_reliable(trelk_stream_s* block) {
  std::shared_ptr<trelk::StreamC> stream = streamOf(block);
  return stream && stream->isConnectionReliable();
}

void* utrelk_stream_alloc_send_segment(size_t size) { return std::malloc(size); }

void utrelk_stream_free_send_segment(void* segment) { std::free(segment); }

bool utrelk_stream_can_alloc_send_segment(void) { return true; }

void utrelk_stream_send_stats(trelk_stream_s*, int) {}

namespace {
// The engine reaches its log and clock functions by name only. Naming them here, in the object
// that every program driving a stream links, brings them in whatever the order of the static
// libraries on the link line.
[[maybe_unused]] __attribute__((used)) const void* const kLinkedPlatform[] = {
    reinterpret_cast<const void*>(&stream_log),
    reinterpret_cast<const void*>(&stream_log_buffer),
    reinterpret_cast<const void*>(&stream_log_fatal),
    reinterpret_cast<const void*>(&trelkGetStamp),
    reinterpret_cast<const void*>(&trelkStampDiff2ms),
};
}  // namespace
