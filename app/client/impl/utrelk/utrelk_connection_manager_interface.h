#pragma once
// The session's device-connection cache: one device-request connection per device host.
#include <memory>
#include <string>

namespace trelk {

class UTrelkConnectionWrapperInterface;

class UTrelkConnectionManagerInterface {
 public:
  virtual ~UTrelkConnectionManagerInterface() = default;
  // Stores the connection under the host; an earlier one is replaced, not closed (its caller may
  // still be using it).
  virtual void addConnection(const std::string& host, std::shared_ptr<UTrelkConnectionWrapperInterface> connection) = 0;
  // Closes the host's connection when it is open and forgets it; an unknown host only logs.
  virtual void removeConnection(const std::string& host) = 0;
  // The host's connection, open or not (the caller tests that), or null.
  virtual std::shared_ptr<UTrelkConnectionWrapperInterface> getConnection(const std::string& host) = 0;
  // Forgets every connection without closing any.
  virtual void clear() = 0;
};

}  // namespace trelk
