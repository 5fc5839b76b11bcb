#pragma once
// A block of memory that a group of short-lived objects (one packet's payloads and buffers) is
// carved from in one allocation. Handing out memory moves a bump pointer; giving it back does
// nothing, the block goes when its owner (a packet) and everything carved from it are gone: each
// piece handed out holds a reference, so the pieces may outlive the packet. The packet reserves
// those references in batches and returns its own pieces' in one step, so a payload costs no
// atomic operation of its own. When the block is used up, further requests go to the heap, so an
// arena never fails and never grows.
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

  // How a piece holds the arena. An inner piece holds nothing: its object is itself a counted piece
  // of the same arena. A counted piece takes a reference when handed out. A prepaid piece takes one
  // of the references its holder (one packet, used by one thread at a time) reserved ahead in a
  // batch, so it costs no atomic. Counted and prepaid pieces give theirs back when returned.
  enum class Hold : uint8_t { INNER, COUNTED, PREPAID };

  // n bytes aligned for any type; from the block while it lasts, else from the heap. Safe from
  // any thread: only the thread that made the arena (the packet's) carves from the block, so the
  // bump pointer needs no atomic; others, and everyone once the block is used up, get the heap.
  // A PREPAID piece only from the holder of the reservation, which returns what is left of it with
  // releaseHolder.
  void* allocate(size_t n, Hold hold) {
    const size_t rounded = (n + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    void* p = nullptr;
    if (std::this_thread::get_id() == owner_ && rounded <= capacity_ - used_) {
      p = block() + used_;
      used_ += rounded;
    }
    if (p == nullptr) p = ::operator new(n);
    // A piece from the heap holds the arena too: its allocator asks it when giving back.
    if (hold == Hold::COUNTED) {
      intrusive_ptr_add_ref(this);
    } else if (hold == Hold::PREPAID) {
      if (reserved_ == 0) {
        references_.fetch_add(RESERVE_BATCH, std::memory_order_relaxed);
        reserved_ = RESERVE_BATCH;
      }
      --reserved_;
    }
    return p;
  }
  // Giving back a holding piece may end the arena: the caller touches it no more. Within a
  // Release scope for this arena on this thread, the reference goes back with the scope's end.
  void deallocate(void* p, Hold hold) noexcept {
    if (!owns(p)) ::operator delete(p);
    if (hold == Hold::INNER) return;
    if (releasing_ == this) {
      ++released_;
    } else {
      intrusive_ptr_release(this);
    }
  }
  // The end of the holder of a reservation (a packet). While it lasts, the pieces of the arena
  // returned on this thread give their references back in one step at its end, together with the
  // holder's own reference and what is left of its reservation; the holder keeps the arena
  // alive meanwhile, so none of them is the last.
  class HolderRelease {
   public:
    explicit HolderRelease(boost::intrusive_ptr<Arena>& holder) noexcept
        : holder_(holder), arena_(holder.get()), outer_(releasing_), outerCount_(released_) {
      releasing_ = arena_;
      released_ = 0;
    }
    ~HolderRelease() {
      const size_t count = released_ + 1 + arena_->reserved_;
      releasing_ = outer_;
      released_ = outerCount_;
      arena_->reserved_ = 0;
      (void)holder_.detach();
      arena_->release(count);
    }
    HolderRelease(const HolderRelease&) = delete;
    HolderRelease& operator=(const HolderRelease&) = delete;

   private:
    boost::intrusive_ptr<Arena>& holder_;
    Arena* const arena_;
    Arena* const outer_;
    const size_t outerCount_;
  };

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
  // References reserved per batch for prepaid pieces.
  static constexpr size_t RESERVE_BATCH = 16;

  // Drops count references; the last one ends the arena.
  void release(size_t count) noexcept {
    if (references_.fetch_sub(count, std::memory_order_acq_rel) == count) {
      this->~Arena();
      ::operator delete(static_cast<void*>(this));
    }
  }

  // Touched by the owner's thread only.
  size_t used_ = 0;
  // Touched by the holder of the reservation only.
  size_t reserved_ = 0;
  std::atomic<size_t> references_{0};
  // The arena whose pieces this thread is returning in one step (see Release), and their count.
  inline static thread_local Arena* releasing_ = nullptr;
  inline static thread_local size_t released_ = 0;

 public:
  // Where the block begins behind the arena's own fields.
  static const size_t HEAD;
};

inline void intrusive_ptr_add_ref(Arena* arena) noexcept {
  arena->references_.fetch_add(1, std::memory_order_relaxed);
}

inline void intrusive_ptr_release(Arena* arena) noexcept { arena->release(1); }

typedef boost::intrusive_ptr<Arena> ArenaPtr;

// A standard allocator over an arena; without one (default-constructed) it is the heap. It holds
// no reference itself; its pieces hold the arena as Arena::Hold says. Counted pieces each hold
// it: for objects that may outlive the packet (payloads, buffers, through allocate_shared).
// Prepaid ones too, from the packet's reservation. Inner ones do not: only for the storage of an
// object that is itself a counted piece of the same arena, which holds the arena for it. Copies
// of a container it serves go to the heap.
template <typename T>
class ArenaAllocator {
 public:
  typedef T value_type;
  typedef Arena::Hold Hold;

  ArenaAllocator() noexcept = default;
  static ArenaAllocator counted(const ArenaPtr& arena) noexcept {
    return ArenaAllocator(arena.get(), Hold::COUNTED);
  }
  // Only from the packet that holds the arena, on the thread using it.
  static ArenaAllocator prepaid(const ArenaPtr& arena) noexcept {
    return ArenaAllocator(arena.get(), Hold::PREPAID);
  }
  static ArenaAllocator inner(const ArenaPtr& arena) noexcept {
    return ArenaAllocator(arena.get(), Hold::INNER);
  }
  ArenaAllocator(Arena* arena, Hold hold) noexcept : arena_(arena), hold_(hold) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept
      : arena_(other.arena()), hold_(other.hold()) {}

  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (arena_ == nullptr) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(arena_->allocate(n * sizeof(T), hold_));
  }
  void deallocate(T* p, size_t) noexcept {
    if (arena_) {
      arena_->deallocate(p, hold_);
    } else {
      ::operator delete(p);
    }
  }

  Arena* arena() const noexcept { return arena_; }
  Hold hold() const noexcept { return hold_; }
  bool isCounted() const noexcept { return hold_ != Hold::INNER; }

  // Containers keep the allocator they were made with.
  typedef std::false_type propagate_on_container_copy_assignment;
  typedef std::false_type propagate_on_container_move_assignment;
  typedef std::false_type propagate_on_container_swap;
  ArenaAllocator select_on_container_copy_construction() const { return ArenaAllocator(); }

  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena() && hold_ == other.hold();
  }
  template <typename U>
  bool operator!=(const ArenaAllocator<U>& other) const noexcept {
    return !(*this == other);
  }

 private:
  Arena* arena_ = nullptr;
  Hold hold_ = Hold::INNER;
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
