#include "template_engine/token_memo.h"

#include <algorithm>

namespace TPT {

TokenMemo::TokenMemo(size_t size)
    : maxentries_(std::min(kMaxEntries, size + 64)), maxbytes_(2 * size + 4096) {}

bool TokenMemo::find(const State& from, TokenType& token, State& after) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(from);
  if (it == entries_.end()) return false;
  token = it->second.token;
  after = it->second.after;
  return true;
}

void TokenMemo::add(const State& from, const TokenType& token, const State& after) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= maxentries_ || bytes_ + token.value.size() > maxbytes_) return;
  if (entries_.emplace(from, Entry{token, after}).second) bytes_ += token.value.size();
}

size_t TokenMemo::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace TPT
