#include "app/client/impl/magic/commands/login_commands.h"

#include <algorithm>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/commands/jsonp_answers.h"
#include "app/client/impl/magic/commands/discovery_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/portal/portal_facade.h"
#include "base/configuration.h"
#include "base/log.h"
#include "crypto/cert_lists.h"
#include "crypto/certificate_store.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
const char* const kEmail = "email";
const char* const kUrl = "url";
const char* const kCallback = "callback";

// Where the login form goes on after a login: `url` when it is a page of the web UI (a command
// path, or behind the web UI prefix) or a device page of the engine's scheme, else the start page.
// No other site is sent to.
std::string pageAfterLogin(MagicContext& ctx) {
  std::string url;
  (void)ctx.params().get(kUrl, url);
  const std::string prefix = ctx.magicPrefix();
  const std::string scheme = Configuration::instance->urlScheme(false) + "://";
  if (url.size() > 1 && url[0] == '/' && url[1] != '/') return prefix + url;
  if (url.compare(0, prefix.size() + 1, prefix + "/") == 0 || url.compare(0, scheme.size(), scheme) == 0) return url;
  return prefix + DiscoverCommand::kPath;
}
}  // namespace

void makeResponse(MagicContext& ctx, const Json::Value& value) {
  answerJsonp(ctx, "(" + MagicJson::write(value) + ")", "text/html");
}

// --- /login/form ---

PromptLoginCommand::PromptLoginCommand() : MagicCommand(kPath, "Show the login form", "prompt_login.tpt", false) {}

bool PromptLoginCommand::execute(MagicContext& ctx) {
  (void)ctx.startOrJoinSession();
  ctx.params().set("prev_url", std::string(kPath) + ctx.getSessionPropagationString(), false);
  std::vector<std::string> names;
  lookupDefaultUserNames(names);
  if (Configuration::instance->enablePrivateMode(false)) removeAllButGuest(names);
  ctx.params().set("emails", names);
  ctx.params().set("action", ctx.magicPrefix() + PerformLoginCommand::kPath, false);
  ctx.params().set("next_url", pageAfterLogin(ctx), true);
  render(ctx);
  return true;
}

void PromptLoginCommand::lookupDefaultUserNames(std::vector<std::string>& names) {
  CertificateStore store;
  CertListUser users(store, true);
  (void)users.listIds(names);
}

void PromptLoginCommand::removeAllButGuest(std::vector<std::string>& names) {
  const bool hadGuest = std::find(names.begin(), names.end(), PerformLoginCommand::kGuest) != names.end();
  names.clear();
  if (hadGuest) names.push_back(PerformLoginCommand::kGuest);
}

// --- /login/execute ---

PerformLoginCommand::PerformLoginCommand()
    : MagicCommand(kPath, "Action for logging into trelk network", "perform_login.tpt", true) {
  addMandatoryParameter(kEmail);
  addMandatoryParameter(MagicParameters::kPassword);
}

bool PerformLoginCommand::execute(MagicContext& ctx) {
  int event = 0;
  std::string message;
  (void)ctx.startOrJoinSession();
  std::string email;
  (void)ctx.params().get(kEmail, email);
  bool guest = email == kGuest;
  if (email == kGuestEmail) {
    ctx.params().set(kEmail, kGuest, false);
    guest = true;
  }
  if (!guest && !validateMandatoryInputNoEmptyParams(ctx, event, message)) {
    makeResponse(ctx, ctx.handleErrorJson(event, message, "", ""));
    return true;
  }
  if (login(ctx, event, message)) {
    std::string redirectUrl;
    (void)ctx.params().get("redirect_url", redirectUrl);
    TLOG_TRACE << "Logged in, redirecting to " << redirectUrl;
    Json::Value answer(Json::objectValue);
    // The guest's key proves nothing about the page that asked: it never goes to a script.
    if (!(guest && ctx.params().isset(kCallback))) {
      answer[MagicParameters::kSessionKey] = ctx.trelkSession() ? ctx.trelkSession()->getSessionKey() : std::string();
    }
    makeResponse(ctx, answer);
    return true;
  }
  if (event == 0) event = Event::GENERIC_LOGIN_FAIL;
  std::string url;
  (void)ctx.params().get(kUrl, url);
  makeResponse(ctx, ctx.handleErrorJson(event, message, "", url));
  return true;
}

bool PerformLoginCommand::login(MagicContext& ctx, int& event, std::string& message) {
  auto session = ctx.trelkSession();
  if (!session) return false;
  std::string email;
  std::string password;
  (void)ctx.params().get(kEmail, email);
  (void)ctx.params().get(MagicParameters::kPassword, password);
  if (session->login(email, password, event, true, nullptr, 0)) {
    TLOG_DEBUG << "Successfully logged in using profile " << email;
    render(ctx);
    return true;
  }
  if (event != Event::CERT_ID_NOT_FOUND) return false;
  return tryCreateProfile(ctx, event, message);
}

bool PerformLoginCommand::tryCreateProfile(MagicContext& ctx, int& event, std::string& message) {
  std::string host;
  if (!ctx.getBasestation(host) || host.empty()) {
    TLOG_ERROR << "Could not get basestation from context";
    return false;
  }
  std::string email;
  std::string password;
  (void)ctx.params().get(kEmail, email);
  (void)ctx.params().get(MagicParameters::kPassword, password);
  PortalFacade portal(host);
  if (!portal.createClientProfileExistingUser(email, password, password, event, message)) {
    TLOG_ERROR << "Could not create profile for existing user " << email << ", ec=" << event;
    return false;
  }
  auto session = ctx.trelkSession();
  if (!session || !session->login(email, password, event, true, nullptr, 0)) {
    TLOG_ERROR << "Could not login after account creation, ec=" << event;
    return false;
  }
  return true;
}

// --- /logout ---

LogoutCommand::LogoutCommand() : MagicCommand(kPath, "End the current Session", "logout.tpt", false) {}

bool LogoutCommand::execute(MagicContext& ctx) {
  auto session = ctx.trelkSession();
  if (session && session->isLoggedIn()) (void)session->logout();
  std::string url;
  if (ctx.params().get(kUrl, url) && !url.empty()) {
    ctx.redirect(url);
    TLOG_DEBUG << "User logged out, session gracefully ended, redirecting";
    return true;
  }
  ctx.params().set("login_url", ctx.magicPrefix() + PromptLoginCommand::kPath + ctx.getSessionPropagationString(),
                   false);
  render(ctx);
  TLOG_DEBUG << "User logged out, session gracefully ended";
  return true;
}

}  // namespace trelk
