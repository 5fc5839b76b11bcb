#pragma once
// The stream registry: from a control block's address to the stream that owns it, so that the
// engine's platform functions find their stream. Weak entries only; created on first use and
// never destroyed. Beside it what the streams' sending reuses instead of the heap: the engine's
// send segments, the window payloads and the payload lists of the packets sent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "comm/framing/framing.h"
#include "util/trelk_singleton.h"
#include "utrelk/src/utrelk/utrelk_stream_types.h"

namespace trelk {

class PayloadWindow;
class StreamC;

// A free list of blocks: one given back waits for the next one taken, from any thread, up to
// maxBytes in all. While the pool is not in use the list stays empty and blocks go straight back
// to the heap. Blocks of one size at a time: a block too small for a request is dropped.
class BlockPool {
 public:
  explicit BlockPool(size_t maxBytes) : maxBytes_(maxBytes) {}
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // At least size bytes, aligned for any type; null when the heap has none.
  void* take(size_t size);
  // A block from take, or null.
  void give(void* block);
  // false empties the list.
  void setInUse(bool inUse);
  // The blocks waiting in the list.
  size_t pooled() const;

 private:
  // In front of every block, keeping it aligned.
  struct alignas(std::max_align_t) Head {
    size_t size;
    Head* next;
  };
  static void freeList(Head* list);

  const size_t maxBytes_;
  mutable std::mutex mutex_;
  Head* free_ = nullptr;
  size_t pooledBytes_ = 0;
  size_t pooled_ = 0;
  bool inUse_ = false;
};

// A standard allocator over a pool, for allocate_shared.
template <typename T>
class PoolAllocator {
 public:
  typedef T value_type;

  explicit PoolAllocator(BlockPool& pool) noexcept : pool_(&pool) {}
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = pool_->take(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { pool_->give(p); }
  BlockPool* pool() const noexcept { return pool_; }

  template <typename U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool();
  }
  template <typename U>
  bool operator!=(const PoolAllocator<U>& other) const noexcept {
    return pool_ != other.pool();
  }

 private:
  BlockPool* pool_;
};

class StreamSingleton : public Singleton<StreamSingleton> {
 public:
  // The engine's segments of about 1.4 KB: a window of 700 or so.
  static constexpr size_t kMaxPooledSegmentBytes = 1u << 20;
  // The window payloads a busy socket still holds.
  static constexpr size_t kMaxPooledWindowBytes = 64u << 10;

  // Never destroyed: the one lookup stands for every later call.
  static StreamSingleton& get() {
    static StreamSingleton& instance = *accessInstance(false);
    return instance;
  }

  // Adds or replaces the entry of the stream's control block.
  void add(const std::shared_ptr<StreamC>& stream);
  // Empty when there is no entry or its stream is being destroyed.
  std::shared_ptr<StreamC> getStream(trelk_stream_s* block);
  // The pools are emptied when the last entry goes.
  void remove(trelk_stream_s* block);

  BlockPool& sendSegments() { return sendSegments_; }
  // A window payload of the bytes, made in the pool of window payloads.
  std::shared_ptr<PayloadWindow> makeWindow(const uint8_t* bytes, size_t n);
  size_t pooledWindows() const { return windows_.pooled(); }

 private:
  friend class Singleton<StreamSingleton>;
  StreamSingleton() = default;

  std::map<trelk_stream_s*, std::weak_ptr<StreamC>> streams_;
  std::mutex mutex_;
  BlockPool sendSegments_{kMaxPooledSegmentBytes};
  BlockPool windows_{kMaxPooledWindowBytes};
};

// The payload list of a packet a stream sends. This thread's list is used again by its next
// packet (the framing copies what it keeps); a packet sent inside that send, as a framing joined
// in memory delivers in the sender's call, gets a list of its own.
class SentPayloads {
 public:
  SentPayloads();
  ~SentPayloads();
  SentPayloads(const SentPayloads&) = delete;
  SentPayloads& operator=(const SentPayloads&) = delete;

  Framing::Payloads& list() { return *list_; }

 private:
  const bool leased_;
  Framing::Payloads own_;
  Framing::Payloads* const list_;
};

}  // namespace trelk
