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

const TokenMemo::ParamList* TokenMemo::findlist(const State& from) const {
  const std::unique_lock<std::mutex> held = lock();
  const auto range = lists_.equal_range(from.offset);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.first == from) return it->second.second.get();
  }
  return nullptr;
}

bool TokenMemo::listroom() const {
  const std::unique_lock<std::mutex> held = lock();
  return lists_.size() < kMaxLists && bytes_ < maxbytes_ && entries_.size() < maxentries_;
}

void TokenMemo::addlist(const State& from, std::shared_ptr<const ParamList> list) {
  const std::unique_lock<std::mutex> held = lock();
  if (lists_.size() >= kMaxLists || from.offset >= kMaxOffset) return;
  const auto range = lists_.equal_range(from.offset);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.first == from) return;
  }
  size_t bytes = 0;
  for (const ParamList::Value& v : list->values) {
    bytes += v.left.text.size() + v.relation.value.size() + v.right.text.size();
  }
  if (bytes_ + bytes > maxbytes_) {
    // Kept as not plain, so the list is not read ahead again.
    auto marker = std::make_shared<ParamList>();
    lists_.emplace(from.offset, std::make_pair(from, std::move(marker)));
    return;
  }
  bytes_ += bytes;
  lists_.emplace(from.offset, std::make_pair(from, std::move(list)));
}

size_t TokenMemo::size() const {
  const std::unique_lock<std::mutex> held = lock();
  return entries_.size();
}

}  // namespace TPT
