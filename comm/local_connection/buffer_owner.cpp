#include "comm/local_connection/buffer_owner.h"

#include <cstring>

namespace trelk {

BufferOwner::BufferOwner(const uint8_t* data, size_t length) {
  if (length > 0 && data != nullptr) {
    bytes_ = std::make_unique<uint8_t[]>(length);
    std::memcpy(bytes_.get(), data, length);
    init(bytes_.get(), length);
  }
}

BufferOwner::~BufferOwner() = default;

}  // namespace trelk
