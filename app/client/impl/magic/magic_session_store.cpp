#include "app/client/impl/magic/magic_session_store.h"

#include <cstdint>

#include "crypto/random.h"

namespace trelk {

MagicSessionStore& MagicSessionStore::instance() {
  static MagicSessionStore* store = new MagicSessionStore();
  return *store;
}

bool MagicSessionStore::createSessionId(std::string& id) {
  uint8_t bytes[kSessionIdLength];
  Random random(true);
  if (!random.random(bytes, sizeof bytes)) return false;
  std::string made(kSessionIdLength, 'a');
  for (size_t i = 0; i < kSessionIdLength; ++i) made[i] = static_cast<char>('a' + bytes[i] % 26);
  id.swap(made);
  return true;
}

bool MagicSessionStore::saveSessionData(const std::string& id, boost::shared_ptr<const Values> values) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    saveOrder_.erase(it->second.age);
    sessions_.erase(it);
  }
  while (sessions_.size() >= kMaxSessions) {
    sessions_.erase(saveOrder_.front());
    saveOrder_.pop_front();
  }
  saveOrder_.push_back(id);
  sessions_[id] = Entry{std::move(values), std::prev(saveOrder_.end())};
  return true;
}

boost::shared_ptr<const MagicSessionStore::Values> MagicSessionStore::getSessionData(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? boost::shared_ptr<const Values>() : it->second.values;
}

void MagicSessionStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.clear();
  saveOrder_.clear();
}

size_t MagicSessionStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

}  // namespace trelk
