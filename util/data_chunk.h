#pragma once
// One piece of a response body: an owned byte buffer with a cursor, a committed size, a sequence
// number within the body and a flag for the body's last piece.
//
// Written (the offset grows), committed (size = offset, offset 0), then read (the offset grows up
// to size). Filled by one thread and then handed over; not locked.
#include <cstddef>
#include <string>

class DataChunk {
 public:
  DataChunk();
  explicit DataChunk(size_t capacity);
  DataChunk(size_t seqNum, size_t capacity);
  // A last chunk holding a copy of the n bytes.
  DataChunk(const char* data, size_t n);
  // A last chunk with sequence number 0 holding a copy of the other's committed bytes.
  DataChunk(const DataChunk& other);
  DataChunk& operator=(const DataChunk&) = delete;
  ~DataChunk();

  // A fresh buffer of `capacity` bytes (any previous one is released), offset and size 0.
  void init(size_t capacity, size_t seqNum);

  // Copies n bytes to the offset, then commits and marks the chunk last. False, with nothing
  // changed, when n exceeds getRemainingSpace().
  bool assign(const char* data, size_t n);
  bool assign(const std::string& s);
  // Takes ownership of `data` (allocated with malloc) as a buffer of n committed bytes.
  void assignAndOwn(char* data, size_t n);

  char* getBuffer() { return buffer_; }
  const char* getBuffer() const { return buffer_; }
  char* getOffsetBuffer() { return buffer_ + offset_; }
  size_t getOffset() const { return offset_; }
  size_t getSize() const { return size_; }
  size_t getSeqNum() const { return seqNum_; }
  size_t getCapacity() const { return capacity_; }
  bool isLast() const { return last_; }

  // Committed bytes not yet read.
  size_t getRemainingDataSize() const { return size_ > offset_ ? size_ - offset_ : 0; }
  // Room left for writing.
  size_t getRemainingSpace() const { return capacity_ - offset_; }
  // Moves the cursor n bytes on and returns the new offset; a step past the capacity is refused
  // and leaves the offset where it was.
  size_t incrementOffset(size_t n);
  // What was written becomes readable from the start.
  void commit();
  void setLast(bool last);

 private:
  void allocate(size_t capacity);

  char* buffer_;
  size_t offset_;
  size_t size_;
  size_t seqNum_;
  size_t capacity_;
  bool last_;
};
