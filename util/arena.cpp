#include "util/arena.h"

namespace trelk {

const size_t Arena::HEAD = (sizeof(Arena) + Arena::ALIGNMENT - 1) & ~(Arena::ALIGNMENT - 1);

boost::intrusive_ptr<Arena> Arena::create(size_t capacity) {
  static_assert(alignof(Arena) <= ALIGNMENT, "the block follows the arena's fields");
  void* raw = ::operator new(HEAD + capacity);
  return boost::intrusive_ptr<Arena>(new (raw) Arena(capacity));
}

}  // namespace trelk
