#pragma once
// A Buffer over its own heap copy of the bytes it was given (none for length 0). The buffer's
// virtual operations stay: init points it elsewhere, the copy stays owned until destruction.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/buffer.h"

namespace trelk {

class BufferOwner : public Buffer {
 public:
  BufferOwner(const uint8_t* data, size_t length);
  ~BufferOwner() override;

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace trelk
