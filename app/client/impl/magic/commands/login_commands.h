#pragma once
// The login form, the login action and the logout of the web UI. A login for an e-mail without a
// stored profile first has the portal make the profile of that existing user, then logs in again.
#include <string>
#include <vector>

#include <json/value.h>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

// The JSONP answer: the "callback" parameter (empty when absent), "(", the JSON text, ")", as
// application/javascript with a callback, else text/html, replacing any answer written before.
void makeResponse(MagicContext& ctx, const Json::Value& value);

// Commands are shared by every request thread: they hold no state of a request.
class PromptLoginCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/login/form";
  PromptLoginCommand();
  bool execute(MagicContext& ctx) override;

  // The ids of the stored user profiles.
  static void lookupDefaultUserNames(std::vector<std::string>& names);
  // ["guest"] when names held it, else empty.
  static void removeAllButGuest(std::vector<std::string>& names);
};

class PerformLoginCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/login/execute";
  // The e-mail address that names the built-in guest profile.
  static constexpr const char* kGuestEmail = "guest@example.net";
  static constexpr const char* kGuest = "guest";

  PerformLoginCommand();
  bool execute(MagicContext& ctx) override;

  bool login(MagicContext& ctx, int& event, std::string& message);
  bool tryCreateProfile(MagicContext& ctx, int& event, std::string& message);
};

class LogoutCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/logout";
  LogoutCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace trelk
