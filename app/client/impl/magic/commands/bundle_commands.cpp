#include "app/client/impl/magic/commands/bundle_commands.h"

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/guirep/gui_rep_installer.h"
#include "app/client/impl/magic/commands/jsonp_answers.h"
#include "app/client/impl/magic/commands/user_files.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "base/log.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
constexpr const char* kUrl = "url";
constexpr const char* kHost = "host";
constexpr const char* kSuccess = "success";
// The scheme is never used: only the host of the URL names the bundle.
constexpr const char* kIgnoredScheme = "ignore://";
constexpr const char* kSkinStatusAnswer = "({ \"status\": 0 })";
}  // namespace

bool installBundle(const std::string& /*name*/) { return false; }

// --- /install_skin ---

InstallSkinJsonCommand::InstallSkinJsonCommand() : MagicCommand(kPath, "Set language using jsonp", "", true) {
  addMandatoryParameter(kUrl);
}

bool InstallSkinJsonCommand::execute(MagicContext& ctx) {
  if (!validateMandatoryInput(ctx)) return true;
  std::string data;
  if (!userDataDir(data)) return false;
  answerJsonp(ctx, kSkinStatusAnswer);
  return true;
}

// --- /install_html_dd ---

InstallHtmlDdCommand::InstallHtmlDdCommand()
    : MagicCommand(kPath, "Installs html dd", "install_html_dd.tpt", true) {
  addMandatoryParameter(kHost);
  addMandatoryParameter(MagicParameters::kSessionKey);
}

bool InstallHtmlDdCommand::execute(MagicContext& ctx) {
  if (!validateMandatoryInput(ctx)) return true;
  std::string key;
  (void)ctx.params().get(MagicParameters::kSessionKey, key);
  const auto session = ctx.trelkSession();
  if (!session || !session->checkSessionKey(key)) return false;
  std::string host;
  (void)ctx.params().get(kHost, host);
  const HtmlDeviceDriverDescriptorPtr descriptor = HtmlDeviceDriverDescriptor::createForUrl(kIgnoredScheme + host, "");
  std::string data;
  if (!userDataDir(data)) return false;
  std::string bundleDir;
  if (!descriptor->getBundleSubDir(data, bundleDir)) {
    TLOG_WARN << "Refused to install an HTML device driver for host '" << LogUtil::quoted(host) << "'";
    return false;
  }
  int error = 0;
  std::string message;
  bool updated = false;
  const bool installed = GuiRepInstaller().install(data, descriptor, error, message, updated, false);
  // The session's pages show the new driver from the next one on.
  if (installed && updated) {
    if (const auto manager = session->htmlDDManager()) manager->bundleChanged(host);
  }
  ctx.params().set(kSuccess, installed ? "true" : "false", true);
  render(ctx);
  setJsonpMimeType(ctx);
  return true;
}

}  // namespace trelk
