#pragma once
// The web UI's device pages: every URL that is no command of the web UI's own is a device URL
// (scheme "://" host, a path naming a query or a file of the device's driver, an optional query
// string) and is answered by one controller, made for that request. The controller gets the
// device's HTML driver from the session's driver manager, classifies the URL and calls the
// device or renders the page, or shows the error page. Runs synchronously on the request's
// thread; the session outlives the controller, which holds it while it lives.
#include <memory>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

class ConnectionFactory;
class SessionInterface;
class UTrelkConnectionFactoryInterface;
class UTrelkControllerImpl;

class UTrelkController : public MagicCommand {
 public:
  // The factories are kept but used by no page; either may be empty.
  UTrelkController(std::shared_ptr<SessionInterface> session,
                   std::shared_ptr<UTrelkConnectionFactoryInterface> utrelkConnectionFactory,
                   std::shared_ptr<ConnectionFactory> connectionFactory);
  ~UTrelkController() override;

  // True when the answer holds a document or an error page; false when nothing was produced
  // (a URL without host).
  bool execute(MagicContext& context) override;

 private:
  std::unique_ptr<UTrelkControllerImpl> impl_;
};

}  // namespace trelk
