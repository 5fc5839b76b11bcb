#include "template_engine/token_memo.h"

#include <algorithm>

namespace TPT {

TokenMemo::TokenMemo(size_t size, bool shared)
    : shared_(shared),
      maxentries_(std::min(kMaxEntries, size + 64)), maxbytes_(2 * size + 4096) {}

bool TokenMemo::find(const State& from, TokenType& token, State& after) const {
  const std::unique_lock<std::mutex> held = lock();
  if (from.offset >= first_.size()) return false;
  for (uint32_t i = first_[from.offset]; i != kNone; i = entries_[i - 1].next) {
    const Entry& e = entries_[i - 1];
    if (e.from == from) {
      token = e.token;
      after = e.after;
      return true;
    }
  }
  return false;
}

void TokenMemo::add(const State& from, const TokenType& token, const State& after) {
  const std::unique_lock<std::mutex> held = lock();
  if (entries_.size() >= maxentries_ || bytes_ + token.value.size() > maxbytes_ ||
      from.offset >= kMaxOffset) {
    return;
  }
  if (from.offset >= first_.size()) first_.resize(from.offset + 1, kNone);
  for (uint32_t i = first_[from.offset]; i != kNone; i = entries_[i - 1].next) {
    if (entries_[i - 1].from == from) return;
  }
  entries_.push_back(Entry{from, token, after, first_[from.offset]});
  first_[from.offset] = static_cast<uint32_t>(entries_.size());
  bytes_ += token.value.size();
}

bool TokenMemo::findskip(const State& from, State& after, bool& failed) const {
  const std::unique_lock<std::mutex> held = lock();
  for (const Skip& k : skips_) {
    if (k.from == from) {
      after = k.after;
      failed = k.failed;
      return true;
    }
  }
  return false;
}

void TokenMemo::addskip(const State& from, const State& after, bool failed) {
  const std::unique_lock<std::mutex> held = lock();
  if (skips_.size() >= kMaxSkips) return;
  for (const Skip& k : skips_) {
    if (k.from == from) return;
  }
  skips_.push_back(Skip{from, after, failed});
}

size_t TokenMemo::size() const {
  const std::unique_lock<std::mutex> held = lock();
  return entries_.size();
}

}  // namespace TPT
