#include "app/client/impl/magic/commands/history_commands.h"

#include <string>
#include <vector>

#include "app/client/impl/magic/commands/jsonp_answers.h"
#include "app/client/impl/magic/commands/discovery_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

HistoryAddCommand::HistoryAddCommand() : MagicCommand(kPath, "", "", true) {}

bool HistoryAddCommand::execute(MagicContext& ctx) {
  if (!Configuration::instance->enablePrivateMode(false)) {
    std::string host;
    if (!ctx.params().get("host", host)) {
      TLOG_WARN << "No host specified";
      return false;
    }
    TLOG_TRACE << "Adding " << escapeControlBytes(LogUtil::quoted(host)) << " to history";
    Singleton<MagicHistory>::accessInstance(false)->visitHost(host);
  }
  return FeatureEnabledCommand::imageTrue(ctx);
}

HistoryReadJsonCommand::HistoryReadJsonCommand()
    : MagicCommand(kPath, "Returns json object with 'hosts' array", "", true) {}

bool HistoryReadJsonCommand::execute(MagicContext& ctx) {
  std::vector<std::string> hosts;
  Singleton<MagicHistory>::accessInstance(false)->allHosts(hosts);
  std::string text = "({ \"hosts\": [";
  for (size_t i = 0; i < hosts.size(); ++i) text += (i ? ", " : "") + MagicJson::quote(hosts[i]);
  text += "] })";
  answerJsonp(ctx, text);
  return true;
}

}  // namespace trelk
