#include "util/buffer.h"

#include <algorithm>
#include <ostream>

#include "base/log.h"

namespace trelk {

namespace {

// A window of n bytes at base + offset, when they lie inside [base, base + size). Otherwise an
// empty range at base + offset, kept inside the other range so that it never points past its
// end.
void windowOf(const Buffer& other, size_t offset, size_t n, uint8_t*& data, size_t& size) {
  const size_t total = other.size();
  if (offset < total && n <= total - offset) {
    data = other.start() + offset;
    size = n;
  } else {
    data = other.start() + std::min(offset, total);
    size = 0;
  }
}

const char kHexDigits[] = "0123456789abcdef";

// An empty range may have no memory behind it at all.
void assignBytes(std::string& s, const uint8_t* p, size_t n) {
  if (n == 0) {
    s.clear();
  } else {
    s.assign(reinterpret_cast<const char*>(p), n);
  }
}

}  // namespace

bool Buffer::moveWithin(uint8_t* p, const uint8_t* limit, const char* op) const {
  if (p >= start_ && p <= limit) {
    pos_ = p;
    return true;
  }
  TLOG_ERROR << op << " error: pos=" << static_cast<const void*>(p) << ", buffer=["
             << static_cast<const void*>(start_) << '-' << static_cast<const void*>(pos_) << '-'
             << static_cast<const void*>(end_) << ']';
  return false;
}

bool Buffer::goBack(uint8_t* p) const { return moveWithin(p, pos_, "goBack()"); }

bool Buffer::goTo(uint8_t* p) const { return moveWithin(p, end_, "goTo()"); }

IBuffer::IBuffer(const IBuffer& other, size_t n) {
  if (n <= other.free()) {
    init(other.getPos(), n);
  } else {
    init(other.getPos(), 0);
  }
}

IBuffer::IBuffer(const Buffer& other, size_t offset, size_t n) {
  uint8_t* data;
  size_t size;
  windowOf(other, offset, n, data, size);
  init(data, size);
}

IBuffer::IBuffer(const OBuffer& w) : Buffer(w.start(), w.used()) {}

bool IBuffer::read(uint8_t* dst, size_t n) const {
  if (free() < n) return false;
  if (n != 0) std::memcpy(dst, pos_, n);
  pos_ += n;
  return true;
}

bool IBuffer::read(std::vector<uint8_t>& v, size_t n) const {
  if (free() < n) return false;
  v.insert(v.end(), pos_, pos_ + n);
  pos_ += n;
  return true;
}

bool IBuffer::read(ArenaBytes& v, size_t n) const {
  if (free() < n) return false;
  v.insert(v.end(), pos_, pos_ + n);
  pos_ += n;
  return true;
}

bool IBuffer::read(std::string& s, size_t n) const {
  if (free() < n) return false;
  assignBytes(s, pos_, n);
  pos_ += n;
  return true;
}

bool IBuffer::readStringWithLength(std::string& s) const {
  uint16_t length;
  if (!read(length)) return false;
  return read(s, length);
}

bool IBuffer::readNullTerminatedString(std::string& s) const {
  const void* zero = pos_ == end_ ? nullptr : std::memchr(pos_, 0, free());
  if (zero == nullptr) return false;
  const uint8_t* z = static_cast<const uint8_t*>(zero);
  assignBytes(s, pos_, static_cast<size_t>(z - pos_));
  pos_ += (z - pos_) + 1;
  return true;
}

bool IBuffer::readRestAsString(std::string& s) const {
  assignBytes(s, pos_, free());
  pos_ = end_;
  return true;
}

bool IBuffer::poke(size_t offset, uint8_t& b) const {
  if (offset >= size()) return false;
  b = start_[offset];
  return true;
}

bool IBuffer::skip(size_t n) const {
  if (free() < n) return false;
  pos_ += n;
  return true;
}

OBuffer::OBuffer(const Buffer& other, size_t offset, size_t n) {
  uint8_t* data;
  size_t size;
  windowOf(other, offset, n, data, size);
  init(data, size);
}

bool OBuffer::write(const uint8_t* p, size_t n) {
  if (free() < n) return false;
  if (n != 0) std::memcpy(pos_, p, n);
  pos_ += n;
  return true;
}

bool OBuffer::writeStringWithLength(const std::string& s) {
  if (s.size() > 0xFFFF) return false;
  if (!write(static_cast<uint16_t>(s.size()))) return false;
  return write(s);
}

bool OBuffer::writeNullTerminatedString(const std::string& s) {
  if (!write(s)) return false;
  return write(static_cast<uint8_t>(0));
}

bool OBuffer::skip(size_t n) const {
  if (free() < n) return false;
  pos_ += n;
  return true;
}

IBufferOwner::IBufferOwner(const uint8_t* data, size_t n, const ArenaAllocator<uint8_t>& where)
    : storage_(n, where) {
  if (n) std::memcpy(storage_.data(), data, n);
  init(storage_.data(), storage_.size());
}

IBufferOwner::IBufferOwner(size_t n) : storage_(n, {}) {
  if (n) std::memset(storage_.data(), 0, n);
  init(storage_.data(), storage_.size());
}

OBufferOwner::OBufferOwner(size_t n, const ArenaAllocator<uint8_t>& where) : storage_(n, where) {
  if (n) std::memset(storage_.data(), 0, n);
  init(storage_.data(), storage_.size());
}

std::ostream& operator<<(std::ostream& os, const BufAccess& b) {
  return os.write(b.beginC(), static_cast<std::streamsize>(b.size()));
}

std::ostream& operator<<(std::ostream& os, const BufPH& b) {
  const uint8_t* data = b.begin();
  const size_t length = b.size();
  // One line is at most: 16 offset digits, ':', 16 * 3 + 2 hex columns, pad, 16 + 2 text columns.
  char line[160];
  for (size_t k = 0; k < length; k += 16) {
    const size_t n = std::min<size_t>(16, length - k);
    char* out = line;
    size_t offset = b.offset() + k;
    char digits[16];
    int count = 0;
    do {
      digits[count++] = kHexDigits[offset & 0xF];
      offset >>= 4;
    } while (offset != 0);
    for (int i = count; i < 4; ++i) *out++ = '0';
    while (count > 0) *out++ = digits[--count];
    *out++ = ':';
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || i == 8) *out++ = ' ';
      *out++ = ' ';
      *out++ = kHexDigits[data[k + i] >> 4];
      *out++ = kHexDigits[data[k + i] & 0xF];
    }
    // Pads a short line so that its text column lines up with a full one.
    const size_t pad = (16 - n) * 3 + (n <= 8 ? 1 : 0) + 1;
    std::memset(out, ' ', pad);
    out += pad;
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || i == 8) *out++ = ' ';
      const uint8_t c = data[k + i];
      *out++ = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    *out++ = '\n';
    os.write(line, out - line);
  }
  os << std::dec;
  os.fill(' ');
  return os;
}

std::ostream& operator<<(std::ostream& os, const BufPHSum& b) {
  // The length counts as a signed 32-bit number; below 1 nothing is summed.
  const int32_t count = static_cast<int32_t>(b.size());
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += b.begin()[i];
  char hex[8];
  int digits = 0;
  uint32_t rest = sum;
  do {
    hex[digits++] = kHexDigits[rest & 0xF];
    rest >>= 4;
  } while (rest != 0);
  os << "Sum: " << sum << " [";
  while (digits > 0) os.put(hex[--digits]);
  os << "]\n" << std::dec;
  return os;
}

std::ostream& operator<<(std::ostream& os, const BufPHShort& b) {
  std::string text(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    text[2 * i] = kHexDigits[b.begin()[i] >> 4];
    text[2 * i + 1] = kHexDigits[b.begin()[i] & 0xF];
  }
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  os << std::dec;
  return os;
}

}  // namespace trelk
