// The stream registry, and the engine's platform functions that reach a stream through it (the
// engine calls them with that stream's mutex held).
#include "comm/streaming/stream_singleton.h"

#include <new>
#include <utility>

// A block waiting in a free list is poisoned under AddressSanitizer: a use after giving it
// back is reported as it would be after a free. Its head, the list's link, stays readable:
// the leak checker does not follow pointers through poisoned memory.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TRELK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TRELK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TRELK_POISON(p, n) ((void)(p), (void)(n))
#define TRELK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "comm/packet/payload_stream.h"
#include "comm/streaming/streamc.h"
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace trelk {

BlockPool::~BlockPool() { freeList(free_); }

void* BlockPool::take(size_t size) {
  Head* head = nullptr;
  Head* unfit = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_ != nullptr) {
      head = free_;
      TRELK_UNPOISON(head + 1, head->size);
      free_ = head->next;
      pooledBytes_ -= head->size;
      --pooled_;
      if (head->size < size) std::swap(head, unfit);
    }
  }
  ::operator delete(unfit);
  if (head == nullptr) {
    head = static_cast<Head*>(::operator new(sizeof(Head) + size, std::nothrow));
    if (head == nullptr) return nullptr;
    head->size = size;
  }
  head->next = nullptr;
  return head + 1;
}

void BlockPool::give(void* block) {
  if (block == nullptr) return;
  Head* head = static_cast<Head*>(block) - 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inUse_ && pooledBytes_ + head->size <= maxBytes_) {
      head->next = free_;
      free_ = head;
      pooledBytes_ += head->size;
      ++pooled_;
      TRELK_POISON(head + 1, head->size);
      return;
    }
  }
  ::operator delete(head);
}

void BlockPool::setInUse(bool inUse) {
  Head* list = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ = inUse;
    if (inUse) return;
    std::swap(list, free_);
    pooledBytes_ = 0;
    pooled_ = 0;
  }
  freeList(list);
}

size_t BlockPool::pooled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pooled_;
}

void BlockPool::freeList(Head* list) {
  while (list != nullptr) {
    TRELK_UNPOISON(list + 1, list->size);
    Head* next = list->next;
    ::operator delete(list);
    list = next;
  }
}

void StreamSingleton::add(const std::shared_ptr<StreamC>& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_[stream->controlBlock()] = stream;
  sendSegments_.setInUse(true);
  windows_.setInUse(true);
}

std::shared_ptr<StreamC> StreamSingleton::getStream(trelk_stream_s* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(block);
  return it == streams_.end() ? std::shared_ptr<StreamC>() : it->second.lock();
}

void StreamSingleton::remove(trelk_stream_s* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(block);
  if (!streams_.empty()) return;
  // What the last stream still holds comes back as it is destroyed: to the heap.
  sendSegments_.setInUse(false);
  windows_.setInUse(false);
}

std::shared_ptr<PayloadWindow> StreamSingleton::makeWindow(const uint8_t* bytes, size_t n) {
  return std::allocate_shared<PayloadWindow>(PoolAllocator<PayloadWindow>(windows_), bytes, n);
}

namespace {
thread_local Framing::Payloads threadPayloads;
thread_local bool threadPayloadsLeased = false;
}  // namespace

SentPayloads::SentPayloads()
    : leased_(!threadPayloadsLeased), list_(leased_ ? &threadPayloads : &own_) {
  if (leased_) threadPayloadsLeased = true;
}

SentPayloads::~SentPayloads() {
  // The payloads go; the list keeps its room.
  list_->clear();
  if (leased_) threadPayloadsLeased = false;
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

void* utrelk_stream_alloc_send_segment(size_t size) {
  return trelk::StreamSingleton::get().sendSegments().take(size);
}

void utrelk_stream_free_send_segment(void* segment) { trelk::StreamSingleton::get().sendSegments().give(segment); }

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
