#include "comm/fallback/fallback_connection_manager.h"

#include <vector>

namespace trelk {

FallbackConnectionManager::Ptr FallbackConnectionManager::create() {
  return std::make_shared<FallbackConnectionManager>(Key());
}

void FallbackConnectionManager::add(FallbackConnectionPtr connection) {
  if (!connection) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  connections_.insert(std::move(connection));
}

void FallbackConnectionManager::remove(FallbackConnectionPtr connection) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  connections_.erase(connection);
}

void FallbackConnectionManager::close(FallbackConnectionPtr connection) {
  size_t removed = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    removed = connections_.erase(connection);
  }
  if (removed) (void)connection->close();
}

void FallbackConnectionManager::close_all() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Taken out first, so that a close reaching back into the manager finds a consistent set.
  std::set<FallbackConnectionPtr, boost::owner_less<FallbackConnectionPtr>> all;
  all.swap(connections_);
  for (const FallbackConnectionPtr& connection : all) {
    FallbackConnectionPtr keep = connection;
    (void)keep->close();
  }
}

size_t FallbackConnectionManager::size() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return connections_.size();
}

}  // namespace trelk
