#pragma once
// What the API's request handler hands to the web UI's device-request controller: the session
// the controller's device connections are made for.
#include <memory>
#include <utility>

namespace trelk {

class SessionInterface;

class UTrelkConnectionFactoryInterface {
 public:
  virtual ~UTrelkConnectionFactoryInterface() = default;
};

class UTrelkConnectionFactory : public UTrelkConnectionFactoryInterface {
 public:
  explicit UTrelkConnectionFactory(std::shared_ptr<SessionInterface> session) : session_(std::move(session)) {}

  const std::shared_ptr<SessionInterface>& session() const { return session_; }

 private:
  const std::shared_ptr<SessionInterface> session_;
};

}  // namespace trelk
