/*
 * Owns one malloc buffer and moves a single offset over it, which is the write position until
 * commit() and the read position afterwards. allocate() replaces the buffer and the destructor
 * frees it. offset_ must stay at or below capacity_, because getRemainingSpace() subtracts the two
 * unsigned values.
 */
#include "util/data_chunk.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log.h"

TRELK_LOG_REGISTER(CONNECTION)

DataChunk::DataChunk() : buffer_(nullptr), offset_(0), size_(0), seqNum_(0), capacity_(0), last_(false) {}

// size_t{0} selects the sequence number overload; a plain 0 would convert to const char* just as
// well and make the call ambiguous.
DataChunk::DataChunk(size_t capacity) : DataChunk(size_t{0}, capacity) {}

DataChunk::DataChunk(size_t seqNum, size_t capacity) : DataChunk() { init(capacity, seqNum); }

DataChunk::DataChunk(const char* data, size_t n) : DataChunk() {
  allocate(n);
  if (n != 0) std::memcpy(buffer_, data, n);
  size_ = n;
  setLast(true);
}

DataChunk::DataChunk(const DataChunk& other) : DataChunk() {
  allocate(other.size_);
  if (other.size_ != 0) std::memcpy(buffer_, other.buffer_, other.size_);
  size_ = other.size_;
  setLast(true);
}

DataChunk::~DataChunk() { std::free(buffer_); }

void DataChunk::allocate(size_t capacity) {
  std::free(buffer_);
  buffer_ = capacity == 0 ? nullptr : static_cast<char*>(std::malloc(capacity));
  if (buffer_ == nullptr && capacity != 0) throw std::bad_alloc();
  capacity_ = capacity;
}

void DataChunk::init(size_t capacity, size_t seqNum) {
  allocate(capacity);
  offset_ = 0;
  size_ = 0;
  seqNum_ = seqNum;
  last_ = false;
}

bool DataChunk::assign(const char* data, size_t n) {
  if (n > getRemainingSpace()) return false;
  if (n != 0) std::memcpy(buffer_ + offset_, data, n);
  offset_ += n;
  setLast(true);
  commit();
  return true;
}

bool DataChunk::assign(const std::string& s) { return assign(s.data(), s.size()); }

void DataChunk::assignAndOwn(char* data, size_t n) {
  std::free(buffer_);
  buffer_ = data;
  size_ = n;
  capacity_ = n;
  // Keeps getRemainingSpace() from wrapping: with offset 8 and n = 5 the offset becomes 5.
  if (offset_ > n) offset_ = n;
}

size_t DataChunk::incrementOffset(size_t n) {
  if (n <= getRemainingSpace()) offset_ += n;
  return offset_;
}

void DataChunk::commit() {
  // A second commit() with nothing written in between sets the size to 0.
  size_ = offset_;
  offset_ = 0;
}

void DataChunk::setLast(bool last) {
  last_ = last;
  TLOG(trelk::LogMask::USER1) << "Setting last bit: " << (last ? 1 : 0) << ", this=" << static_cast<const void*>(this);
}
