#include "template_engine/template_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace TPT {

namespace {

bool sameFile(const CachedTemplate& c, const struct stat& st) {
  return c.seconds == static_cast<int64_t>(st.st_mtim.tv_sec) &&
         c.nanoseconds == st.st_mtim.tv_nsec && c.size == st.st_size;
}

// Null for a file that cannot be opened, is no regular file, or is empty.
// Without its compiled form: the caller keeps the one it had when the text is the same.
std::shared_ptr<CachedTemplate> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return nullptr;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto c = std::make_shared<CachedTemplate>();
  c->text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad() || c->text.empty()) return nullptr;
  // The file as it was before reading: a change while reading is seen on the next call.
  c->seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  c->nanoseconds = st.st_mtim.tv_nsec;
  c->size = st.st_size;
  c->settled = static_cast<int64_t>(std::time(nullptr)) - c->seconds >= TemplateCache::kSettleSeconds;
  return c;
}

}  // namespace

std::shared_ptr<const CachedTemplate> TemplateCache::get(const std::string& path) {
  struct stat st;
  const bool present = stat(path.c_str(), &st) == 0;
  std::shared_ptr<const CachedTemplate> unsettled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = slots_.find(path);
    if (it != slots_.end()) {
      if (present && sameFile(*it->second.entry, st)) {
        order_.splice(order_.begin(), order_, it->second.used);
        if (it->second.entry->settled) return it->second.entry;
        unsettled = it->second.entry;
      } else {
        order_.erase(it->second.used);
        slots_.erase(it);
      }
    }
  }
  if (!present) return nullptr;
  std::shared_ptr<CachedTemplate> read = readFile(path);
  if (!read) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = slots_.find(path);
    if (it != slots_.end()) {
      order_.erase(it->second.used);
      slots_.erase(it);
    }
    return nullptr;
  }
  read->memo = unsettled && unsettled->text == read->text
                   ? unsettled->memo
                   : std::make_shared<TokenMemo>(read->text.size(), true);
  std::shared_ptr<const CachedTemplate> fresh = std::move(read);
  if (fresh->text.size() > kMaxFileBytes) return fresh;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = slots_.find(path);
  if (it != slots_.end()) {
    // Another thread read it meanwhile: keep the newer reading.
    it->second.entry = fresh;
    order_.splice(order_.begin(), order_, it->second.used);
    return fresh;
  }
  while (slots_.size() >= kMaxEntries && !order_.empty()) {
    slots_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(path);
  slots_.emplace(path, Slot{fresh, order_.begin()});
  return fresh;
}

size_t TemplateCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

void TemplateCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.clear();
  order_.clear();
}

TemplateCache& templatecache() {
  static TemplateCache cache;
  return cache;
}

}  // namespace TPT
