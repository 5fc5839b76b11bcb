#pragma once
// A block of memory that a group of short-lived objects (one packet's payloads and buffers) is
// carved from in one allocation. Handing out memory moves a bump pointer; giving it back does
// nothing, the block goes when its owner (a packet) and everything carved from it are gone: each
// piece handed out counts as a reference, so the pieces may outlive the packet. When the block is
// used up, further requests go to the heap, so an arena never fails and never grows.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

namespace trelk {

class Arena;
void intrusive_ptr_add_ref(Arena* arena) noexcept;
void intrusive_ptr_release(Arena* arena) noexcept;

class Arena {
 public:
  // With the arena's own fields a block the allocator keeps at hand for reuse.
  static constexpr size_t DEFAULT_CAPACITY = 960;
  static constexpr size_t ALIGNMENT = alignof(std::max_align_t);

  // One allocation holding the arena and its block of capacity bytes.
  static boost::intrusive_ptr<Arena> create(size_t capacity = DEFAULT_CAPACITY);

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned for any type; from the block while it lasts, else from the heap. Safe from
  // any thread: only the thread that made the arena (the packet's) carves from the block, so the
  // bump pointer needs no atomic; others, and everyone once the block is used up, get the heap.
  // A counted piece holds the arena until it is given back.
  void* allocate(size_t n, bool counted) {
    const size_t rounded = (n + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    void* p = nullptr;
    if (std::this_thread::get_id() == owner_ && rounded <= capacity_ - used_) {
      p = block() + used_;
      used_ += rounded;
    }
    if (p == nullptr) p = ::operator new(n);
    // A counted piece from the heap holds the arena too: its allocator asks it when giving back.
    if (counted) intrusive_ptr_add_ref(this);
    return p;
  }
  // Giving back a counted piece may end the arena: the caller touches it no more.
  void deallocate(void* p, bool counted) noexcept {
    if (!owns(p)) ::operator delete(p);
    if (counted) intrusive_ptr_release(this);
  }
  bool owns(const void* p) const {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= block() && b < block() + capacity_;
  }
  size_t capacity() const { return capacity_; }
  // On the arena's own thread only.
  size_t used() const { return used_; }

 private:
  friend void intrusive_ptr_add_ref(Arena* arena) noexcept;
  friend void intrusive_ptr_release(Arena* arena) noexcept;
  explicit Arena(size_t capacity) : capacity_(capacity), owner_(std::this_thread::get_id()) {}
  ~Arena() = default;

  unsigned char* block() { return reinterpret_cast<unsigned char*>(this) + HEAD; }
  const unsigned char* block() const { return reinterpret_cast<const unsigned char*>(this) + HEAD; }

  const size_t capacity_;
  const std::thread::id owner_;
  // Touched by the owner's thread only.
  size_t used_ = 0;
  std::atomic<size_t> references_{0};

 public:
  // Where the block begins behind the arena's own fields.
  static const size_t HEAD;
};

inline void intrusive_ptr_add_ref(Arena* arena) noexcept {
  arena->references_.fetch_add(1, std::memory_order_relaxed);
}

inline void intrusive_ptr_release(Arena* arena) noexcept {
  if (arena->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    arena->~Arena();
    ::operator delete(static_cast<void*>(arena));
  }
}

typedef boost::intrusive_ptr<Arena> ArenaPtr;

// A standard allocator over an arena; without one (default-constructed) it is the heap. It holds
// no reference itself. A counted allocator's pieces each hold the arena: for objects that may
// outlive the packet (payloads, buffers, through allocate_shared). An inner one's do not: only for
// the storage of an object that is itself a counted piece of the same arena, which holds the
// arena for it. Copies of a container it serves go to the heap.
template <typename T>
class ArenaAllocator {
 public:
  typedef T value_type;

  ArenaAllocator() noexcept = default;
  static ArenaAllocator counted(const ArenaPtr& arena) noexcept {
    return ArenaAllocator(arena.get(), true);
  }
  static ArenaAllocator inner(const ArenaPtr& arena) noexcept {
    return ArenaAllocator(arena.get(), false);
  }
  ArenaAllocator(Arena* arena, bool counted) noexcept : arena_(arena), counted_(counted) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept
      : arena_(other.arena()), counted_(other.isCounted()) {}

  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (arena_ == nullptr) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(arena_->allocate(n * sizeof(T), counted_));
  }
  void deallocate(T* p, size_t) noexcept {
    if (arena_) {
      arena_->deallocate(p, counted_);
    } else {
      ::operator delete(p);
    }
  }

  Arena* arena() const noexcept { return arena_; }
  bool isCounted() const noexcept { return counted_; }

  // Containers keep the allocator they were made with.
  typedef std::false_type propagate_on_container_copy_assignment;
  typedef std::false_type propagate_on_container_move_assignment;
  typedef std::false_type propagate_on_container_swap;
  ArenaAllocator select_on_container_copy_construction() const { return ArenaAllocator(); }

  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena() && counted_ == other.isCounted();
  }
  template <typename U>
  bool operator!=(const ArenaAllocator<U>& other) const noexcept {
    return !(*this == other);
  }

 private:
  Arena* arena_ = nullptr;
  bool counted_ = false;
};

// Bytes that may live in an arena; compares equal to a plain byte vector of the same content.
typedef std::vector<uint8_t, ArenaAllocator<uint8_t>> ArenaBytes;

inline bool operator==(const ArenaBytes& a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline bool operator==(const std::vector<uint8_t>& a, const ArenaBytes& b) { return b == a; }
inline bool operator!=(const ArenaBytes& a, const std::vector<uint8_t>& b) { return !(a == b); }
inline bool operator!=(const std::vector<uint8_t>& a, const ArenaBytes& b) { return !(b == a); }

}  // namespace trelk
