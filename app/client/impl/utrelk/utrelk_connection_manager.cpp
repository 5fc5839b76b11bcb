#include "app/client/impl/utrelk/utrelk_connection_manager.h"

#include <map>
#include <mutex>
#include <utility>

#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"
#include "base/log.h"

namespace trelk {

class UTrelkConnectionManagerImpl {
 public:
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<UTrelkConnectionWrapperInterface>> connections;
};

UTrelkConnectionManager::UTrelkConnectionManager() : impl_(std::make_unique<UTrelkConnectionManagerImpl>()) {}

UTrelkConnectionManager::~UTrelkConnectionManager() = default;

void UTrelkConnectionManager::addConnection(const std::string& host,
                                            std::shared_ptr<UTrelkConnectionWrapperInterface> connection) {
  // A replaced entry may hold the last share of its connection, whose end closes a framing:
  // it goes after the lock.
  std::shared_ptr<UTrelkConnectionWrapperInterface> replaced;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::shared_ptr<UTrelkConnectionWrapperInterface>& entry = impl_->connections[host];
  replaced.swap(entry);
  entry = std::move(connection);
  TLOG_TRACE << "Added micro connection to " << host << " to cache";
}

void UTrelkConnectionManager::removeConnection(const std::string& host) {
  std::shared_ptr<UTrelkConnectionWrapperInterface> removed;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto found = impl_->connections.find(host);
  if (found != impl_->connections.end() && found->second && found->second->isOpen()) {
    TLOG_TRACE << "Closing micro connection to " << host;
    found->second->close();
  }
  TLOG_TRACE << "Removing micro connection to " << host << " from cache";
  if (found == impl_->connections.end()) return;
  removed.swap(found->second);
  impl_->connections.erase(found);
}

std::shared_ptr<UTrelkConnectionWrapperInterface> UTrelkConnectionManager::getConnection(const std::string& host) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto found = impl_->connections.find(host);
  if (found == impl_->connections.end()) {
    TLOG_TRACE << "No cached micro connection to " << host;
    return nullptr;
  }
  TLOG_TRACE << "Re-using cached micro connection to " << host;
  return found->second;
}

void UTrelkConnectionManager::clear() {
  std::map<std::string, std::shared_ptr<UTrelkConnectionWrapperInterface>> dropped;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  dropped.swap(impl_->connections);
}

void UTrelkConnectionManager::closeAll() {
  std::map<std::string, std::shared_ptr<UTrelkConnectionWrapperInterface>> dropped;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    dropped.swap(impl_->connections);
  }
  for (const auto& entry : dropped) {
    if (!entry.second) continue;
    TLOG_TRACE << "Closing micro connection to " << entry.first;
    entry.second->close();
  }
}

}  // namespace trelk
