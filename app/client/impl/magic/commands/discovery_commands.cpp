#include "app/client/impl/magic/commands/discovery_commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/commands/home_page_commands.h"
#include "app/client/impl/magic/commands/info_commands.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/discovery/local_discovery.h"
#include "util/http_utils.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
const char* const kHomepage = "homepage";
const char* const kName = "name";

// An optional '+' or '-', then decimal digits only, within 32 bits; false with the reason.
bool parseEventCode(const std::string& text, int& code, std::string& error) {
  size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (digits == text.size()) {
    error = "no digits in '" + escapeControlBytes(LogUtil::quoted(text)) + "'";
    return false;
  }
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      error = "not a decimal number: '" + escapeControlBytes(LogUtil::quoted(text)) + "'";
      return false;
    }
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    error = "out of range: '" + LogUtil::quoted(text) + "'";
    return false;
  }
  code = static_cast<int>(value);
  return true;
}
}  // namespace

// --- /discover ---

DiscoverCommand::DiscoverCommand() : DiscoverCommand(kPath, false) {}

DiscoverCommand::DiscoverCommand(const std::string& path, bool hideInHelp)
    : MagicCommand(path, "Discover available local devices", "discover.tpt", hideInHelp) {}

bool DiscoverCommand::execute(MagicContext& ctx) {
  (void)ctx.startOrJoinSession();
  ctx.params().set("title", "Available local devices", true);
  // Device links take the request's scheme, as the home page does: over the hosted front "http".
  std::string scheme;
  if (!HttpUtils::extractPrefixFromUrl(ctx.getUrl(), scheme) || scheme.empty()) {
    scheme = Configuration::instance->urlScheme(false);
  }
  ctx.params().set("device_scheme", scheme, true);
  std::set<std::string> found;
  (void)LocalDiscovery::findAll(found);
  ctx.params().set("devices", std::vector<std::string>(found.begin(), found.end()));
  std::string homepage;
  if (ShowHomePageCommand::readUrlFromFile(ctx, homepage)) ctx.params().set(kHomepage, homepage, true);
  std::vector<std::string> history;
  Singleton<MagicHistory>::accessInstance(false)->lastHosts(history, kHistoryHosts);
  ctx.params().set("history", history);
  render(ctx);
  return true;
}

// --- /discover_acl ---

DiscoverWithAclCommand::DiscoverWithAclCommand() : DiscoverCommand(kPath, true) {}

bool DiscoverWithAclCommand::execute(MagicContext& ctx) {
  ctx.params().set("acl", kAcl, true);
  (void)ctx.startOrJoinSession();
  const auto session = ctx.trelkSession();
  if (!session || !session->isLoggedIn()) {
    ctx.params().set("url", kPath, true);
    return PromptLoginCommand().execute(ctx);
  }
  return DiscoverCommand::execute(ctx);
}

// --- /feature_enabled ---

FeatureEnabledCommand::FeatureEnabledCommand()
    : MagicCommand(kPath, "Cross-security domain capable query about feature enablement", "", true) {
  features_.insert("foo");
  if (Configuration::instance->useSingleSignOn(false)) features_.insert("sso");
}

bool FeatureEnabledCommand::execute(MagicContext& ctx) {
  std::string feature;
  if (!ctx.params().get("feature", feature)) {
    TLOG_WARN << "No feature name specified to " << path();
    return imageFalse(ctx);
  }
  return features_.count(feature) ? imageTrue(ctx) : imageFalse(ctx);
}

bool FeatureEnabledCommand::imageTrue(MagicContext& ctx) {
  ctx.params().set(kName, "logo.png", true);
  return ShowImageCommand::showImage(ctx);
}

bool FeatureEnabledCommand::imageFalse(MagicContext& ctx) {
  (void)ctx.writeDocument("", "text/html");
  ctx.setMimeType("image/jpeg");
  return false;
}

// --- /show_error ---

ShowErrorCommand::ShowErrorCommand() : MagicCommand(kPath, "", "", true) { addMandatoryParameter("event"); }

bool ShowErrorCommand::execute(MagicContext& ctx) {
  if (!validateMandatoryInput(ctx)) return true;
  std::string email;
  if (const auto session = ctx.trelkSession()) session->getLastUsedEmail(email);
  if (email.empty()) email = AboutCommand::kNotLoggedIn;
  int code = -1;
  std::string error;
  if (!parseEventCode(ctx.params().get("event"), code, error)) {
    TLOG_ERROR << "Invalid error code specified: " << error;
    code = -1;
  }
  const std::string details = ctx.params().getDecoded("details");
  const std::string retryUrl = ctx.params().getDecoded("retryUrl");
  std::string homepage;
  if (ShowHomePageCommand::readUrlFromFile(ctx, homepage)) ctx.params().set(kHomepage, homepage, true);
  ctx.handleError(code, details, email, retryUrl);
  return true;
}

std::string ShowErrorCommand::createUrl(int event, const std::string& details) {
  std::string scheme;
  if (!HttpUtils::extractPrefixFromUrl(details, scheme) || scheme.empty()) {
    scheme = Configuration::instance->urlScheme(false);
  }
  return scheme + "://self" + kPath + "?event=" + std::to_string(event) + "&details=" + HttpUtils::urlencode(details);
}

// --- /show_image ---

ShowImageCommand::ShowImageCommand() : MagicCommand(kPath, "Show image with specified name", "", false) {}

bool ShowImageCommand::execute(MagicContext& ctx) { return showImage(ctx); }

bool ShowImageCommand::showImage(MagicContext& ctx) {
  std::string name;
  (void)ctx.params().get(kName, name);
  // Only files below the skin's images folder.
  if (!MagicContext::isValidUserPath(name)) return false;
  return ctx.readPluginImageFileToContext(name);
}

// --- /show_template ---

ShowTemplateMagicCommand::ShowTemplateMagicCommand() : MagicCommand(kPath, "Show template", "", true) {
  addMandatoryParameter(kName);
}

bool ShowTemplateMagicCommand::execute(MagicContext& ctx) {
  if (!validateMandatoryInput(ctx)) return true;
  std::string dir;
  if (!Environment::accessInstance(false)->getTemplateDirectory(dir)) {
    TLOG_ERROR << "Could not get template directory";
    return false;
  }
  const std::string name = ctx.params().get(kName);
  if (!MagicContext::isValidUserPath(name)) return false;
  ctx.renderPluginTemplate(name);
  return true;
}

}  // namespace trelk
