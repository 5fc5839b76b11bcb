#pragma once
// TPT::Buffer, the text of one template: read from a file, a stream or memory in chunks of
// 4096 bytes and kept whole once loaded, so the lexer can step back and jump to any earlier
// position (loops and macros read text again).
#include <cstddef>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "template_engine/token_memo.h"

namespace TPT {

class Buffer {
 public:
  static constexpr size_t kChunkSize = 4096;

  // The file's bytes unchanged; a file that cannot be opened gives an empty, done buffer.
  explicit Buffer(const char* path);
  // Reads from a stream the caller keeps owning and keeps alive while the buffer loads.
  explicit Buffer(std::istream* in);
  // A copy of n bytes; done at once when n is 0.
  Buffer(const char* data, size_t n);
  // A copy of bytes [start, end) of another buffer, loading it as needed; the range is cut
  // at the other buffer's end.
  Buffer(const Buffer& other, size_t start, size_t end);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // The byte at the position, and the position moves on. Test the truth value first: at the
  // end it returns 0 and leaves the buffer done.
  char getnextchar() {
    if (offset_ + 1 < data_.size()) return data_[offset_++];
    return nextchar();
  }
  // One byte back, done cleared; true (failure) at position 0, nothing changed.
  [[nodiscard]] bool unget();
  void reset();
  // Loads until pos lies inside the text (or is its end); then sets the position and returns
  // false. True when the text is shorter than pos; nothing changed.
  [[nodiscard]] bool seek(size_t pos);
  size_t offset() const { return offset_; }
  // Byte i, loading as needed; throws tptexception "Index out of bounds" beyond the end.
  char operator[](size_t i);
  explicit operator bool() const { return !done_; }
  size_t size() const { return data_.size(); }
  void setname(const char* name) { name_ = name ? name : ""; }
  const std::string& getname() const { return name_; }

  // The compiled form of this text that lexers reading it use, or none.
  TokenMemo* memo() const { return memo_.get(); }
  // Shares the compiled form of another buffer with the same bytes (a macro body, a cached file).
  void setmemo(std::shared_ptr<TokenMemo> memo) { memo_ = std::move(memo); }
  // Gives the buffer a compiled form of its own unless it has one: for text read more than once.
  void memoize();

 private:
  // getnextchar near the end of what is loaded.
  char nextchar();
  // Loads one more chunk; false when nothing more came.
  bool loadchunk() const;
  // Loads until byte i is loaded; false when the text ends first.
  bool loadto(size_t i) const;

  // Loading fills a cache of the whole source: it changes no observable content, so it is
  // allowed on a const buffer (the range constructor copies from one).
  mutable std::istream* stream_ = nullptr;
  std::string name_;
  mutable std::vector<char> data_;
  size_t offset_ = 0;
  std::unique_ptr<std::ifstream> file_;  // set when the buffer opened the stream itself
  bool done_ = false;
  std::shared_ptr<TokenMemo> memo_;
};

}  // namespace TPT
