#include "app/client/impl/magic/utrelk/utrelk_controller.h"

#include <utility>

#include "app/client/impl/magic/utrelk/utrelk_controller_impl.h"
#include "base/log.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

UTrelkController::UTrelkController(
    std::shared_ptr<SessionInterface> session,
    std::shared_ptr<UTrelkConnectionFactoryInterface> utrelkConnectionFactory,
    std::shared_ptr<ConnectionFactory> connectionFactory)
    : impl_(std::make_unique<UTrelkControllerImpl>(
          std::move(session), std::move(utrelkConnectionFactory), std::move(connectionFactory))) {}

UTrelkController::~UTrelkController() { TLOG_TRACE << "UTrelkController dtor"; }

bool UTrelkController::execute(MagicContext& context) { return impl_->execute(context); }

}  // namespace trelk
