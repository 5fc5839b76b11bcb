#pragma once
// Big-endian cursors over raw bytes, the base of every wire format of the engine, and the
// hex-dump printers used in log lines.
//
// Contract of every checked read and write: true on success; false when too few bytes (or too
// little room) remain, and then nothing was read or written and the position did not move,
// unless the operation's comment says otherwise. No operation throws or logs, except goBack and
// goTo, which log a bad target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <vector>

#include <gsl/span>

#include "util/arena.h"

namespace trelk {

class IBuffer;
class OBuffer;

// A record that reads itself from a reader. What the reader's position does on failure is the
// record's business; the packet codec rewinds with goBack.
class Decodeable {
 public:
  [[nodiscard]] virtual bool decode(const IBuffer& in) = 0;

 protected:
  ~Decodeable() = default;
};

// A record that writes itself into a writer.
class Encodeable {
 public:
  [[nodiscard]] virtual bool encode(OBuffer& out) const = 0;

 protected:
  ~Encodeable() = default;
};

// A non-owning range [start, end) with a position. The position is mutable state of an
// otherwise constant view: the const reads of IBuffer move it.
class Buffer {
 public:
  Buffer() = default;
  Buffer(uint8_t* data, size_t size) : start_(data), pos_(data), end_(data + size) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  virtual void init(uint8_t* data, size_t size) {
    start_ = data;
    pos_ = data;
    end_ = data + size;
  }
  virtual ~Buffer() = default;
  virtual void reset() { pos_ = start_; }

  uint8_t* start() const { return start_; }
  uint8_t* end() const { return end_; }
  uint8_t* getPos() const { return pos_; }
  size_t size() const { return static_cast<size_t>(end_ - start_); }
  // Bytes left for a reader, room left for a writer.
  size_t free() const { return static_cast<size_t>(end_ - pos_); }
  size_t used() const { return static_cast<size_t>(pos_ - start_); }

  // Moves the position back to p, which must lie in [start, position]; otherwise logs an error
  // and leaves the position alone. A failed record rewinds to the position it began at.
  bool goBack(uint8_t* p) const;
  // Moves the position to p anywhere in [start, end]; otherwise as goBack.
  bool goTo(uint8_t* p) const;
  // Unchecked: the caller has made sure that n <= free().
  void iSkip(size_t n) const { pos_ += n; }

 private:
  // Moves to p when it lies in [start, limit]; otherwise logs op's error.
  bool moveWithin(uint8_t* p, const uint8_t* limit, const char* op) const;

 protected:
  uint8_t* start_ = nullptr;
  mutable uint8_t* pos_ = nullptr;
  uint8_t* end_ = nullptr;
};

// Big-endian reader. Every read is const and moves the position on success only.
class IBuffer : public Buffer {
 public:
  IBuffer() = default;
  IBuffer(const uint8_t* data, size_t size) : Buffer(const_cast<uint8_t*>(data), size) {}
  explicit IBuffer(const std::vector<uint8_t>& v) : IBuffer(v.data(), v.size()) {}
  explicit IBuffer(gsl::span<uint8_t> s) : Buffer(s.data(), s.size()) {}
  // The next n bytes of `other` from its position, or an empty range at its position when fewer
  // remain. `other` does not move.
  IBuffer(const IBuffer& other, size_t n);
  // n bytes at other.start() + offset (counted from the start, not the position) when they lie
  // inside `other`; otherwise an empty range.
  IBuffer(const Buffer& other, size_t offset, size_t n);
  // What the writer has written so far.
  explicit IBuffer(const OBuffer& w);

  [[nodiscard]] bool read(uint8_t& v) const {
    if (pos_ == end_) return false;
    iRead(v);
    return true;
  }
  [[nodiscard]] bool read(uint16_t& v) const {
    if (free() < 2) return false;
    iRead(v);
    return true;
  }
  [[nodiscard]] bool read(uint32_t& v) const {
    if (free() < 4) return false;
    iRead(v);
    return true;
  }
  [[nodiscard]] bool read(uint64_t& v) const {
    if (free() < 8) return false;
    iRead(v);
    return true;
  }

  // Unchecked reads for callers that have checked free() first.
  void iRead(uint8_t& v) const { v = *pos_++; }
  void iRead(uint16_t& v) const {
    v = static_cast<uint16_t>((pos_[0] << 8) | pos_[1]);
    pos_ += 2;
  }
  void iRead(uint32_t& v) const {
    v = (static_cast<uint32_t>(pos_[0]) << 24) | (static_cast<uint32_t>(pos_[1]) << 16) |
        (static_cast<uint32_t>(pos_[2]) << 8) | static_cast<uint32_t>(pos_[3]);
    pos_ += 4;
  }
  void iRead(uint64_t& v) const {
    uint32_t high, low;
    iRead(high);
    iRead(low);
    v = (static_cast<uint64_t>(high) << 32) | low;
  }

  [[nodiscard]] bool read(uint8_t* dst, size_t n) const;
  // Appends n bytes to v; what v held stays in front.
  [[nodiscard]] bool read(std::vector<uint8_t>& v, size_t n) const;
  [[nodiscard]] bool read(ArenaBytes& v, size_t n) const;
  // s becomes the next n bytes.
  [[nodiscard]] bool read(std::string& s, size_t n) const;
  [[nodiscard]] bool read(Decodeable& d) const { return d.decode(*this); }

  // A 16-bit length L, then L bytes. When the length is there but the text is short: false, s
  // unchanged, and the two length bytes stay consumed.
  [[nodiscard]] bool readStringWithLength(std::string& s) const;
  // The bytes before the next 0 byte; the position moves past the 0 byte. False, with nothing
  // moved, when no 0 byte remains.
  [[nodiscard]] bool readNullTerminatedString(std::string& s) const;
  // Every remaining byte; never fails.
  [[nodiscard]] bool readRestAsString(std::string& s) const;
  // The byte at start + offset, without moving.
  [[nodiscard]] bool poke(size_t offset, uint8_t& b) const;
  [[nodiscard]] bool skip(size_t n) const;
};

// Big-endian writer. Every write is all-or-nothing unless its comment says otherwise.
class OBuffer : public Buffer {
 public:
  OBuffer() = default;
  // Writes into the caller's bytes although they are passed as constant: a length field already
  // written is patched this way.
  OBuffer(const uint8_t* data, size_t size) : Buffer(const_cast<uint8_t*>(data), size) {}
  // The window rule of IBuffer(const Buffer&, size_t, size_t).
  OBuffer(const Buffer& other, size_t offset, size_t n);

  [[nodiscard]] bool write(uint8_t v) {
    if (pos_ == end_) return false;
    iWrite(v);
    return true;
  }
  [[nodiscard]] bool write(uint16_t v) {
    if (free() < 2) return false;
    iWrite(v);
    return true;
  }
  [[nodiscard]] bool write(uint32_t v) {
    if (free() < 4) return false;
    iWrite(v);
    return true;
  }
  [[nodiscard]] bool write(uint64_t v) {
    if (free() < 8) return false;
    iWrite(v);
    return true;
  }

  // Unchecked writes for callers that have checked free() first.
  void iWrite(uint8_t v) { *pos_++ = v; }
  void iWrite(uint16_t v) {
    pos_[0] = static_cast<uint8_t>(v >> 8);
    pos_[1] = static_cast<uint8_t>(v);
    pos_ += 2;
  }
  void iWrite(uint32_t v) {
    pos_[0] = static_cast<uint8_t>(v >> 24);
    pos_[1] = static_cast<uint8_t>(v >> 16);
    pos_[2] = static_cast<uint8_t>(v >> 8);
    pos_[3] = static_cast<uint8_t>(v);
    pos_ += 4;
  }
  void iWrite(uint64_t v) {
    iWrite(static_cast<uint32_t>(v >> 32));
    iWrite(static_cast<uint32_t>(v));
  }

  [[nodiscard]] bool write(const uint8_t* p, size_t n);
  [[nodiscard]] bool write(const std::vector<uint8_t>& v) { return write(v.data(), v.size()); }
  [[nodiscard]] bool write(const ArenaBytes& v) { return write(v.data(), v.size()); }
  // The characters only: no length, no terminator.
  [[nodiscard]] bool write(const std::string& s) {
    return write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  [[nodiscard]] bool write(gsl::span<const uint8_t> s) { return write(s.data(), s.size()); }
  [[nodiscard]] bool write(const Encodeable& e) { return e.encode(*this); }

  // A 16-bit length, then the characters. A text longer than 65535 bytes cannot be described by
  // the length field and fails with nothing written. Room for the length but not for the text:
  // false, with the length already written and the position after it.
  [[nodiscard]] bool writeStringWithLength(const std::string& s);
  // The characters, then a 0 byte. Room for the characters but not for the 0 byte: false, with
  // the characters already written and the position after them.
  [[nodiscard]] bool writeNullTerminatedString(const std::string& s);
  // Moves on n bytes, leaving what they held.
  [[nodiscard]] bool skip(size_t n) const;
  // The bytes written so far.
  std::vector<uint8_t> toVector() const { return std::vector<uint8_t>(start_, pos_); }
};

// n bytes from an allocator, copied or zeroed whole: a byte vector over an allocator of its own
// constructs and destroys them one by one.
class OwnedBytes {
 public:
  OwnedBytes(size_t n, const ArenaAllocator<uint8_t>& where)
      : where_(where), data_(n ? where_.allocate(n) : nullptr), size_(n) {}
  ~OwnedBytes() {
    if (data_) where_.deallocate(data_, size_);
  }
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;
  uint8_t* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  ArenaAllocator<uint8_t> where_;
  uint8_t* data_;
  size_t size_;
};

// A reader over its own storage.
class IBufferOwner : public IBuffer {
 public:
  // Reads over a copy of the n bytes, kept where the allocator says.
  IBufferOwner(const uint8_t* data, size_t n, const ArenaAllocator<uint8_t>& where = {});
  // n zero bytes, to be filled through start() before reading.
  explicit IBufferOwner(size_t n);

 private:
  OwnedBytes storage_;
};

// A writer into its own n zero bytes.
class OBufferOwner : public OBuffer {
 public:
  explicit OBufferOwner(size_t n, const ArenaAllocator<uint8_t>& where = {});

 private:
  OwnedBytes storage_;
};

// Printers for log lines. They point at bytes that must outlive them.

class BufAccess {
 public:
  BufAccess(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  BufAccess(const char* data, size_t size)
      : data_(reinterpret_cast<const uint8_t*>(data)), size_(size) {}
  const uint8_t* begin() const { return data_; }
  const char* beginC() const { return reinterpret_cast<const char*>(data_); }
  size_t size() const { return size_; }
  void reset() { size_ = 0; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Hex dump, 16 bytes a line: offset, the bytes in two groups of eight, then the printable
// characters. Leaves the stream in decimal mode with ' ' as fill.
class BufPH {
 public:
  BufPH(const uint8_t* data, size_t size, size_t offset)
      : data_(data), size_(size), offset_(offset) {}
  BufPH(const char* data, size_t size, size_t offset)
      : BufPH(reinterpret_cast<const uint8_t*>(data), size, offset) {}
  explicit BufPH(std::vector<uint8_t>& v) : BufPH(v.data(), v.size(), 0) {}
  BufPH(const uint8_t* first, const uint8_t* last)
      : BufPH(first, static_cast<size_t>(last - first), 0) {}
  const uint8_t* begin() const { return data_; }
  size_t size() const { return size_; }
  size_t offset() const { return offset_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_;
};

// "Sum: " and the byte sum, in the stream's base and in hexadecimal.
class BufPHSum {
 public:
  BufPHSum(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  BufPHSum(const char* data, size_t size)
      : BufPHSum(reinterpret_cast<const uint8_t*>(data), size) {}
  const uint8_t* begin() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The bytes as hexadecimal digit pairs without separators.
class BufPHShort {
 public:
  BufPHShort(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* begin() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

std::ostream& operator<<(std::ostream& os, const BufAccess& b);
std::ostream& operator<<(std::ostream& os, const BufPH& b);
std::ostream& operator<<(std::ostream& os, const BufPHSum& b);
std::ostream& operator<<(std::ostream& os, const BufPHShort& b);

}  // namespace trelk
