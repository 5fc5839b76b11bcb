#pragma once
// The cache of one session. Each operation holds the cache's mutex for its whole run, which
// covers no more than a lookup, a store, an erase or a close: no exchange runs under it.
#include <memory>
#include <string>

#include "app/client/impl/utrelk/utrelk_connection_manager_interface.h"

namespace trelk {

class UTrelkConnectionManagerImpl;

class UTrelkConnectionManager : public UTrelkConnectionManagerInterface {
 public:
  UTrelkConnectionManager();
  ~UTrelkConnectionManager() override;
  UTrelkConnectionManager(const UTrelkConnectionManager&) = delete;
  UTrelkConnectionManager& operator=(const UTrelkConnectionManager&) = delete;

  void addConnection(const std::string& host, std::shared_ptr<UTrelkConnectionWrapperInterface> connection) override;
  void removeConnection(const std::string& host) override;
  std::shared_ptr<UTrelkConnectionWrapperInterface> getConnection(const std::string& host) override;
  void clear() override;
  // Empties the cache and closes each of its connections after the lock: an exchange running on
  // one ends at once with an error, and a caller that still holds one finds it closed.
  void closeAll();

 private:
  const std::unique_ptr<UTrelkConnectionManagerImpl> impl_;
};

}  // namespace trelk
