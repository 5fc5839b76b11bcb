#pragma once
// TPT::TemplateCache, the included template files of the process in their compiled form: read
// and compiled once, read again as soon as the file's modification time or size differs.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "template_engine/token_memo.h"

namespace TPT {

struct CachedTemplate {
  std::string text;
  std::shared_ptr<TokenMemo> memo;
  // What the file looked like when it was read.
  int64_t seconds = 0;
  long nanoseconds = 0;
  off_t size = 0;
  // Read when its modification time was already in the past: a rewrite of the same size within
  // one tick of the file system's clock would otherwise go unseen, so until then every call
  // reads the file again.
  bool settled = false;
};

class TemplateCache {
 public:
  // Files kept at most; the one used longest ago makes room.
  static constexpr size_t kMaxEntries = 64;
  // A larger file is read for each use and not kept, so the cache holds at most
  // kMaxEntries * kMaxFileBytes of text.
  static constexpr size_t kMaxFileBytes = size_t(1) << 20;
  // A file modified less than this long before it was read is read again on the next call.
  static constexpr int64_t kSettleSeconds = 2;

  // The file's text and compiled form, checked against the file on every call; null when it
  // cannot be read or is empty, and then nothing is kept for it. A file larger than
  // kMaxFileBytes is given but not kept.
  std::shared_ptr<const CachedTemplate> get(const std::string& path);
  size_t size() const;
  void clear();

 private:
  struct Slot {
    std::shared_ptr<const CachedTemplate> entry;
    std::list<std::string>::iterator used;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Slot> slots_;
  std::list<std::string> order_;  // most recently used first
};

// The cache of the process.
TemplateCache& templatecache();

}  // namespace TPT
