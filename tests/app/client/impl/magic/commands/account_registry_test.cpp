// Covers the registry rows of the account commands (app/client/impl/magic/magic_command_registry.cpp,
// app/client/impl/magic/commands/).
#include <gtest/gtest.h>

#include "app/client/impl/magic/commands/command_answers.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {
namespace {

// Compares the registry with the expected row of each account command: its path, description,
// template, a flag and a list of parameter names. In these rows the flag is true exactly where the
// list has names, as with "/reset" and its email. A change to a command's text, template or
// parameters therefore has to be made here too.
TEST(AccountRegistryTest, EveryAccountCommandIsRegisteredWithItsRow) {
  WebUiRig rig;
  // Two rows share this text, "/install/execute" and "/install/signup/execute"; they differ in
  // path and template, the latter using signed_up.tpt, which "/reset" also names.
  const std::string create = "Action for creating private key and profile, shows greeting and target url / login link";
  expectRegistered({
      {"/install/form", "Show the form for creating a client profile (private key and certificate)",
       "prompt_create_profile.tpt", true, {"token", "email"}},
      {"/install/execute", create, "perform_create_profile.tpt", true, {"email", "password"}},
      {"/login/form", "Show the login form", "prompt_login.tpt", false, {}},
      {"/login/execute", "Action for logging into trelk network", "perform_login.tpt", true, {"email", "password"}},
      {"/logout", "End the current Session", "logout.tpt", false, {}},
      {"/invite/form", "Show the form for creating an invited client's profile (private key and certificate)",
       "prompt_create_profile_invite.tpt", true, {"token", "email"}},
      {"/install/existing/form", "Create key/cert for existing user", "prompt_create_profile_existing_user.tpt", false,
       {}},
      {"/install/signup", "New user signup", "prompt_signup.tpt", false, {}},
      {"/install/signup/execute", create, "signed_up.tpt", true, {"email", "password"}},
      {"/reset", "Reset password", "signed_up.tpt", true, {"email"}},
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk
