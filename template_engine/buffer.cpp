/*
 * Keeps the loaded part of a text in one growing vector and reads further chunks when a position
 * beyond it is asked for. All access goes through loadto, which calls loadchunk until the byte is
 * there or the source ends. done_ tells whether a byte is left at offset_, so each move of the
 * position updates it.
 */
#include "template_engine/buffer.h"

#include <algorithm>

#include "template_engine/object.h"

namespace TPT {

Buffer::Buffer(const char* path) : name_(path ? path : "") {
  auto file = std::make_unique<std::ifstream>(name_, std::ios::in | std::ios::binary);
  if (file->is_open()) {
    file_ = std::move(file);
    stream_ = file_.get();
  }
  data_.reserve(kChunkSize);
  done_ = !loadchunk();
}

Buffer::Buffer(std::istream* in) : stream_(in), name_("<stream>") {
  data_.reserve(kChunkSize);
  done_ = !loadchunk();
}

Buffer::Buffer(const char* data, size_t n) : name_("<memory>") {
  if (data && n) data_.assign(data, data + n);
  done_ = data_.empty();
}

// The range is loaded first, then cut: [10, 5000) of a 4500-byte text gives 4490 bytes.
Buffer::Buffer(const Buffer& other, size_t start, size_t end) : name_("<buffer>") {
  if (end > start) {
    (void)other.loadto(end - 1);
    const size_t last = std::min(end, other.data_.size());
    if (start < last) data_.assign(other.data_.begin() + start, other.data_.begin() + last);
  }
  done_ = data_.empty();
}

Buffer::~Buffer() = default;

bool Buffer::loadchunk() const {
  if (!stream_ || !*stream_) return false;
  const size_t old = data_.size();
  if (data_.capacity() < old + kChunkSize) data_.reserve(data_.capacity() + kChunkSize);
  data_.resize(old + kChunkSize);
  stream_->read(data_.data() + old, static_cast<std::streamsize>(kChunkSize));
  const size_t got = static_cast<size_t>(std::max<std::streamsize>(stream_->gcount(), 0));
  // Cuts off what the read did not fill. A 5000-byte file loads 4096 bytes, then 904; that short
  // read fails the stream, so the next call returns false at once.
  data_.resize(old + got);
  return got != 0;
}

bool Buffer::loadto(size_t i) const {
  while (i >= data_.size()) {
    if (!loadchunk()) return false;
  }
  return true;
}

char Buffer::nextchar() {
  if (!loadto(offset_)) {
    done_ = true;
    return 0;
  }
  const char c = data_[offset_++];
  // Looks one byte ahead, so done_ is set along with the last byte and not one call later.
  if (!loadto(offset_)) done_ = true;
  return c;
}

bool Buffer::unget() {
  if (offset_ == 0) return true;
  --offset_;
  done_ = false;
  return false;
}

void Buffer::memoize() {
  if (!memo_) memo_ = std::make_shared<TokenMemo>(std::max(data_.size(), kChunkSize), false);
}

void Buffer::reset() {
  offset_ = 0;
  done_ = !loadto(0);
}

// The end itself is a valid position: in a 3-byte text seek(3) succeeds and leaves the buffer
// done, while seek(4) fails.
bool Buffer::seek(size_t pos) {
  if (pos < data_.size()) {
    offset_ = pos;
    done_ = false;
    return false;
  }
  if (pos > 0 && !loadto(pos - 1)) return true;
  offset_ = pos;
  done_ = !loadto(pos);
  return false;
}

char Buffer::operator[](size_t i) {
  if (!loadto(i)) throw tptexception("Index out of bounds");
  return data_[i];
}

}  // namespace TPT
