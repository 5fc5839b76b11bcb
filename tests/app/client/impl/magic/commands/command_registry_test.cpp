// Covers the whole command table of app/client/impl/magic/magic_command_registry.cpp: the 37
// commands in the table's order with their rows, and the 12 that the help page lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/client/impl/magic/magic_command_registry.h"
#include "command_answers.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {
namespace {

const std::string kCreate =
    "Action for creating private key and profile, shows greeting and target url / login link";
const std::string kHosts = "Returns json object with 'hosts' array";
const std::string kHomepage = "Returns json object with homepage";
const std::string kDiscover = "Discover available local devices";
const std::string kSetLangJsonp = "Set language using jsonp";

// The table in registry order ("" for the commands that have no template of their own).
const std::vector<RegistryRow>& rows() {
  static const std::vector<RegistryRow> table = {
      {"/install/form",
       "Show the form for creating a client profile (private key and certificate)",
       "prompt_create_profile.tpt",
       true,
       {"token", "email"}},
      {"/install/execute", kCreate, "perform_create_profile.tpt", true, {"email", "password"}},
      {"/show_image", "Show image with specified name", "", false, {}},
      {"/login/form", "Show the login form", "prompt_login.tpt", false, {}},
      {"/login/execute",
       "Action for logging into trelk network",
       "perform_login.tpt",
       true,
       {"email", "password"}},
      {"/about", "Show version info and more", "about.tpt", false, {}},
      {"/probe", "Probe network configuration", "probe.tpt", false, {}},
      {"/logout", "End the current Session", "logout.tpt", false, {}},
      {"/help", "Show help", "help.tpt", false, {}},
      {"/prompt_submit_report",
       "Submit an error report and log files",
       "prompt_submit_report.tpt",
       false,
       {}},
      {"/invite/form",
       "Show the form for creating an invited client's profile (private key and certificate)",
       "prompt_create_profile_invite.tpt",
       true,
       {"token", "email"}},
      {"/feature_enabled",
       "Cross-security domain capable query about feature enablement",
       "",
       true,
       {}},
      {"/show_error", "", "", true, {"event"}},
      {"/install/existing/form",
       "Create key/cert for existing user",
       "prompt_create_profile_existing_user.tpt",
       false,
       {}},
      {"/logs", "Show log files", "logs.tpt", false, {}},
      {"/show_log", "Show a Trelk Log File", "show_log.tpt", true, {"file"}},
      {"/discover", kDiscover, "discover.tpt", false, {}},
      {"/set_home_page", "Set Trelk home page", "set_home_page.tpt", true, {"url"}},
      {"/show_home_page", "Show home page", "redirect.tpt", false, {}},
      {"/install/signup", "New user signup", "prompt_signup.tpt", false, {}},
      {"/install/signup/execute", kCreate, "signed_up.tpt", true, {"email", "password"}},
      {"/set_lang", "Set language", "set_lang.tpt", true, {"lang"}},
      {"/discover_acl", kDiscover, "discover.tpt", true, {}},
      {"/history_add", "", "", true, {}},
      {"/history_read_jsonp", kHosts, "", true, {}},
      {"/show_template", "Show template", "", true, {"name"}},
      {"/set_lang_jsonp", kSetLangJsonp, "", true, {}},
      {"/read_user_settings_jsonp", kHosts, "", true, {}},
      {"/read_active_user_jsonp", kHomepage, "", true, {}},
      {"/read_homepage_jsonp", kHomepage, "", true, {}},
      {"/install_skin", kSetLangJsonp, "", true, {"url"}},
      {"/log_jsonp", "Send a string to trelk log using jsonp", "", true, {"level", "string"}},
      {"/check_for_update_jsonp",
       "Returns json object with info about update status",
       "check_for_update_jsonp.tpt",
       true,
       {"currentVersion", "host"}},
      {"/perform_firmware_update",
       "Perform firmware update",
       "perform_firmware_update.tpt",
       true,
       {"currentVersion", "host", "macAddr"}},
      {"/poll_update_status_jsonp",
       "Returns json object with info about in-progress firmware update",
       "poll_update_status_jsonp.tpt",
       true,
       {}},
      {"/reset", "Reset password", "signed_up.tpt", true, {"email"}},
      {"/install_html_dd",
       "Installs html dd",
       "install_html_dd.tpt",
       true,
       {"host", "session_key"}},
  };
  return table;
}

TEST(CommandRegistryTest, TheWholeTableIsRegisteredRowByRow) {
  WebUiRig rig;
  ASSERT_EQ(rows().size(), 37u);
  expectRegistered(rows());
  EXPECT_EQ(MagicCommandRegistry::instance()->size(), 37u);
}

TEST(CommandRegistryTest, HelpListsExactlyTheTwelveShown) {
  WebUiRig rig{WebUiRig::Skins::kNone};
  rig.provideSkinBundle();
  std::vector<MagicCommand*> commands;
  MagicCommandRegistry::instance()->getCommands(commands);
  std::vector<std::string> shown;
  for (const MagicCommand* c : commands) {
    if (!c->hideInHelp()) shown.push_back(c->path());
  }
  std::vector<std::string> expected;
  for (const RegistryRow& row : rows()) {
    if (!row.hidden) expected.push_back(row.path);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected);
  // The default skin's help page: one entry for each of the twelve, none for the others.
  const std::string page = rig.request("trelk://self/help").body;
  size_t entries = 0;
  for (size_t at = page.find("<li><a href=\"trelk://self/"); at != std::string::npos;
       at = page.find("<li><a href=\"trelk://self/", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 12u) << page;
  for (const RegistryRow& row : rows()) {
    const bool listed = page.find(std::string("\">") + row.path + "</a>") != std::string::npos;
    EXPECT_EQ(listed, !row.hidden) << row.path;
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk
