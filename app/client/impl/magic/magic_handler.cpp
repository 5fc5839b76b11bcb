#include "app/client/impl/magic/magic_handler.h"

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/utrelk_controller.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/http_utils.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
// Length of "/trelk/hosted_plugin": what is left of the path is "/" and the command path.
constexpr size_t kHostedStrip = 20;
const char* const kFallbackPath = "/discover";
}  // namespace

MagicHandler::MagicHandler(const std::string& url, boost::shared_ptr<DataChunk>& chunk,
                           PostDataReceiverInterface* receiver, std::shared_ptr<SessionInterface> session,
                           MagicCommand* controller, const MagicRequestHeaders* headers)
    : url_(url),
      chunk_(chunk),
      receiver_(receiver),
      session_(std::move(session)),
      controller_(controller),
      headers_(headers) {}

MagicHandler::~MagicHandler() { TLOG_TRACE << "MagicHandler dtor"; }

int MagicHandler::handleRequest(std::string& mimeTypeOut) {
  const std::string shown = MagicParameters::maskedUrl(url_);
  std::string path;
  (void)HttpUtils::extractPathFromUrl(url_, path, false);
  bool hosted = false;
  MagicCommand* command = nullptr;
  std::unique_ptr<MagicCommand> ownController;
  if (MagicCommand::isHostedMagic(url_)) {
    TLOG_TRACE << "Handling hosted plugin request " << shown;
    path.erase(0, kHostedStrip);
    hosted = true;
  }
  if (hosted || MagicCommand::isMagic(url_)) {
    TLOG_TRACE << "Handling self request " << shown;
    MagicCommandRegistry* registry = MagicCommandRegistry::instance();
    command = registry->getCommand(path);
    if (!command) {
      TLOG_WARN << "No command associated with magic URL " << shown;
      command = registry->getCommand(kFallbackPath);
      if (!command) {
        TLOG_ERROR << "No command associated with magic URL " << shown << " and we could not show default page";
        return kNoCommand;
      }
    }
  } else {
    command = controller_;
    if (!command) {
      ownController = std::make_unique<UTrelkController>(session_, nullptr, nullptr);
      command = ownController.get();
    }
  }

  TLOG_TRACE << "Executing Magic command associated with " << shown;
  MagicContext context(url_, chunk_, receiver_, session_, hosted, headers_);
  if (command->access() == MagicCommand::Access::kOwnPages && !context.isFromOwnPage()) {
    TLOG_WARN << "Refused " << command->path() << " to a request from another origin";
    return kRefused;
  }
  if (!command->execute(context)) {
    TLOG_TRACE << "Magic command associated with " << shown << " failed - all resources released";
    return kFailed;
  }
  if (context.skinMissing()) {
    TLOG_ERROR << "Magic command associated with " << shown << " needs a skin, and none is found";
    return kFailed;
  }
  if (!context.getMimeType(mimeTypeOut)) {
    TLOG_ERROR << "Mimetype not set on response - rendering failed";
    return kFailed;
  }
  TLOG_TRACE << "Magic command associated with " << shown << " generated a response of size "
             << (chunk_ ? chunk_->getSize() : 0) << " (positive or negative) - all resources released";
  return kAnswered;
}

}  // namespace trelk
