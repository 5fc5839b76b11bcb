#include "app/client/impl/magic/commands/profile_commands.h"

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/portal/portal_facade.h"
#include "app/common/connection/reachability_probe.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {

const char* const kEmail = "email";
const char* const kToken = "token";
const char* const kCreateDescription =
    "Action for creating private key and profile, shows greeting and target url / login link";

// Steps shared by the four forms: the action, the password rule, the mandatory parameters and
// prev_url (the own path, with the session propagation or behind the web UI prefix).
bool showForm(MagicCommand& command, MagicContext& ctx, const char* actionPath, bool prevWithSession) {
  (void)ctx.startOrJoinSession();
  ctx.params().set("action", ctx.magicPrefix() + actionPath, false);
  ctx.params().set("min_password_length", std::to_string(Configuration::instance->minimumPasswordLength(false)),
                   false);
  if (!command.validateMandatoryInput(ctx)) return true;
  ctx.params().set("prev_url",
                   prevWithSession ? command.path() + ctx.getSessionPropagationString()
                                   : ctx.magicPrefix() + command.path(),
                   false);
  command.render(ctx);
  return true;
}

std::shared_ptr<ReachabilityProbe> startProbe(const std::string& host) {
  auto probe = ReachabilityProbe::create(host);
  probe->start();
  return probe;
}

std::string param(MagicContext& ctx, const char* name) {
  std::string value;
  (void)ctx.params().get(name, value);
  return value;
}

}  // namespace

// --- forms ---

PromptCreateProfileCommand::PromptCreateProfileCommand()
    : PromptCreateProfileCommand(
          kPath, "Show the form for creating a client profile (private key and certificate)",
          "prompt_create_profile.tpt") {}

PromptCreateProfileCommand::PromptCreateProfileCommand(const std::string& path, const std::string& description,
                                                       const std::string& templateName)
    : MagicCommand(path, description, templateName, true) {
  addMandatoryParameter(kToken);
  addMandatoryParameter(kEmail);
}

bool PromptCreateProfileCommand::execute(MagicContext& ctx) {
  return showForm(*this, ctx, PerformCreateProfileCommand::kPath, true);
}

PromptCreateProfileInviteCommand::PromptCreateProfileInviteCommand()
    : PromptCreateProfileCommand(
          kPath, "Show the form for creating an invited client's profile (private key and certificate)",
          "prompt_create_profile_invite.tpt") {}

PromptCreateProfileExistingUserCommand::PromptCreateProfileExistingUserCommand()
    : MagicCommand(kPath, "Create key/cert for existing user", "prompt_create_profile_existing_user.tpt", false) {}

bool PromptCreateProfileExistingUserCommand::execute(MagicContext& ctx) {
  return showForm(*this, ctx, PerformCreateProfileCommand::kPath, false);
}

PromptSignupCommand::PromptSignupCommand() : MagicCommand(kPath, "New user signup", "prompt_signup.tpt", false) {}

bool PromptSignupCommand::execute(MagicContext& ctx) {
  return showForm(*this, ctx, PerformSignupCommand::kPath, false);
}

// --- actions ---

bool PerformProfileCommand::validateInput(MagicContext& ctx, int& code, std::string& message) {
  if (!validateMandatoryInputNoEmptyParams(ctx, code, message)) {
    ctx.handleError(code, message, "", "");
    return false;
  }
  const long long minimum = Configuration::instance->minimumPasswordLength(false);
  if (static_cast<long long>(param(ctx, MagicParameters::kPassword).size()) < minimum) {
    code = Event::PASSWORD_TOO_SHORT;
    message = std::to_string(minimum);
    return false;
  }
  return true;
}

PerformCreateProfileCommand::PerformCreateProfileCommand()
    : PerformProfileCommand(kPath, kCreateDescription, "perform_create_profile.tpt", true) {
  addMandatoryParameter(kEmail);
  addMandatoryParameter(MagicParameters::kPassword);
}

bool PerformCreateProfileCommand::execute(MagicContext& ctx) {
  std::string host;
  if (!ctx.getBasestation(host) || host.empty()) return false;
  auto probe = startProbe(host);
  (void)ctx.startOrJoinSession();
  if (!ctx.params().isset("url")) {
    std::string scheme;
    if (!HttpUtils::extractPrefixFromUrl(ctx.getUrl(), scheme) || scheme.empty()) {
      scheme = Configuration::instance->urlScheme(false);
    }
    ctx.params().set("url", scheme + "://self/show_home_page", false);
  }
  int code = 0;
  std::string message;
  if (!validateInput(ctx, code, message)) {
    makeResponse(ctx, ctx.handleErrorJson(code, message, "", ""));
    return true;
  }
  const std::string email = param(ctx, kEmail);
  const std::string password = param(ctx, MagicParameters::kPassword);
  const std::string token = param(ctx, kToken);
  PortalFacade portal(host);
  const bool created = token.empty()
                           ? portal.createClientProfileExistingUser(email, password, password, code, message)
                           : portal.createClientProfile(email, password, token, code, message);
  if (!created) {
    ctx.handleError(code, message, "", "");
    if (probe->succeeded()) {
      TLOG_DEBUG << "Signup/create profile failed";
      makeResponse(ctx, ctx.handleErrorJson(code, message, "", ""));
    } else {
      makeResponse(ctx, ctx.handleErrorJson(Event::NO_INTERNET_ACCESS, "", "", ""));
    }
    return true;
  }
  TLOG_DEBUG << "Profile successfully created";
  auto session = ctx.trelkSession();
  int event = 0;
  if (!session || !session->login(email, password, event, false, nullptr, 0)) {
    TLOG_WARN << "Could not log in using newly created profile";
  }
  Json::Value answer(Json::objectValue);
  answer["profile_created"] = true;
  makeResponse(ctx, answer);
  TLOG_DEBUG << "PerformCreateProfileCommand succeeded";
  return true;
}

PerformSignupCommand::PerformSignupCommand()
    : PerformProfileCommand(kPath, kCreateDescription, "signed_up.tpt", true) {
  addMandatoryParameter(kEmail);
  addMandatoryParameter(MagicParameters::kPassword);
}

bool PerformSignupCommand::execute(MagicContext& ctx) {
  auto probe = startProbe(Configuration::instance->urlPortalHost(false));
  (void)ctx.startOrJoinSession();
  int code = 0;
  std::string message;
  if (!validateInput(ctx, code, message)) {
    makeResponse(ctx, ctx.handleErrorJson(code, message, "", ""));
    return true;
  }
  std::string host;
  bool signedUp = false;
  if (ctx.getBasestation(host) && !host.empty()) {
    std::string sessionId;
    (void)ctx.getSessionId(sessionId);
    PortalFacade portal(host);
    signedUp = portal.signup(param(ctx, kEmail), param(ctx, MagicParameters::kPassword), code, message, sessionId);
  } else {
    // No portal to ask: nothing the portal could have told.
    code = Event::INTERNAL_ERROR;
  }
  if (signedUp) {
    Json::Value answer(Json::objectValue);
    answer["signup"] = true;
    makeResponse(ctx, answer);
    TLOG_DEBUG << "Sent signup mail";
    return true;
  }
  if (probe->succeeded()) {
    TLOG_DEBUG << "Signup failed";
    makeResponse(ctx, ctx.handleErrorJson(code, message, "", ""));
  } else {
    makeResponse(ctx, ctx.handleErrorJson(Event::NO_INTERNET_ACCESS, "", "", ""));
  }
  return true;
}

ResetPasswordCommand::ResetPasswordCommand() : MagicCommand(kPath, "Reset password", "signed_up.tpt", true) {
  addMandatoryParameter(kEmail);
}

bool ResetPasswordCommand::execute(MagicContext& ctx) {
  std::string host;
  if (!ctx.getBasestation(host) || host.empty()) return false;
  auto probe = startProbe(host);
  (void)ctx.startOrJoinSession();
  if (!validateMandatoryInput(ctx)) return true;
  PortalFacade portal(host);
  if (portal.requestPasswordReset(param(ctx, kEmail))) {
    render(ctx);
    return true;
  }
  ctx.handleError(probe->succeeded() ? Event::PORTAL_LOGIN_FAILURE : Event::NO_INTERNET_ACCESS, "", "", "");
  return true;
}

}  // namespace trelk
