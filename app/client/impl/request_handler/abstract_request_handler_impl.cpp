#include "app/client/impl/request_handler/abstract_request_handler_impl.h"

#include <utility>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/utrelk_controller.h"
#include "app/client/impl/utrelk/utrelk_connection_factory.h"
#include "app/client/impl/utrelk/utrelk_gsp_connection.h"
#include "app/common/connection/connection_factory.h"
#include "base/log.h"
#include "util/data_chunk.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

AbstractRequestHandlerImpl::AbstractRequestHandlerImpl(std::shared_ptr<SessionInterface> session)
    : session_(std::move(session)) {}

std::shared_ptr<UTrelkConnectionFactoryInterface>
AbstractRequestHandlerImpl::uTrelkConnectionFactory() const {
  return std::make_shared<UTrelkConnectionFactory>(session_);
}

std::shared_ptr<UTrelkConnectionWrapperInterface>
AbstractRequestHandlerImpl::handleEstablishedRemoteConnection(
    boost::shared_ptr<AbstractConnection> connection) {
  if (!connection) return nullptr;
  return std::make_shared<UTrelkGspConnection>(std::move(connection));
}

bool AbstractRequestHandlerImpl::handleUrl(const std::string& url, const std::string& body,
                                           const std::string& bodyMimeType, bool isPost,
                                           boost::shared_ptr<DataChunk>& chunk,
                                           std::string& mimeType,
                                           const std::map<std::string, std::string>* headers) {
  ApiPostDataReceiver receiver(body, bodyMimeType, isPost);
  // Device URLs get this handler's factory; the web UI's fallback controller has none.
  UTrelkController controller(session_, uTrelkConnectionFactory(),
                              std::shared_ptr<ConnectionFactory>());
  MagicHandler handler(url, chunk, &receiver, session_, &controller, headers);
  const int result = handler.handleRequest(mimeType);
  if (result == MagicHandler::kAnswered) return true;
  // The session key may ride in the URL: it stays out of the log.
  const std::string shown = MagicParameters::maskedUrl(url);
  if (result == MagicHandler::kNoCommand) {
    TLOG_ERROR << "Invalid magic URL: " << shown;
  } else if (result == MagicHandler::kRefused) {
    TLOG_WARN << "Refused magic URL " << shown;
  } else {
    TLOG_ERROR << "Handling of magic URL " << shown << " failed";
  }
  return false;
}

}  // namespace trelk
