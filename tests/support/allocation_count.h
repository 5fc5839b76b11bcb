#pragma once
// Counts the heap allocations of one thread through replacements of every form of operator new
// and delete, so that each allocation and its release meet the same functions. The replacements
// are definitions: include this header in exactly one file of a test binary, best a binary of
// its own (the sanitizer's check of new against delete ends where they are replaced).
//
//     trelk::test::AllocationCount count;
//     ...;
//     EXPECT_LE(count.stop(), 2u);  // operator new calls on this thread in between
#include <cstddef>
#include <cstdlib>
#include <new>

namespace trelk {
namespace test {

// Counting is on for the thread that made a count, until it stops.
inline thread_local bool countingAllocations = false;
inline thread_local size_t allocationsCounted = 0;

class AllocationCount {
 public:
  AllocationCount() {
    allocationsCounted = 0;
    countingAllocations = true;
  }
  ~AllocationCount() { countingAllocations = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  size_t stop() {
    countingAllocations = false;
    return allocationsCounted;
  }
};

inline void* countedAllocation(size_t n) {
  if (countingAllocations) ++allocationsCounted;
  return std::malloc(n == 0 ? 1 : n);
}
inline void* countedAlignedAllocation(size_t n, std::align_val_t a) {
  if (countingAllocations) ++allocationsCounted;
  const size_t align = static_cast<size_t>(a);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

}  // namespace test
}  // namespace trelk

// The replacements pair malloc with free on purpose; GCC sees only the malloc behind new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (void* p = trelk::test::countedAllocation(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return trelk::test::countedAllocation(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return trelk::test::countedAllocation(n); }
void* operator new(size_t n, std::align_val_t a) {
  if (void* p = trelk::test::countedAlignedAllocation(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return trelk::test::countedAlignedAllocation(n, a);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return trelk::test::countedAlignedAllocation(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
