// Covers the whole command table of app/client/impl/magic/magic_command_registry.cpp: the 37
// commands in the table's order with their rows, and the 12 that the help page lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/client/impl/magic/magic_command_registry.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {
namespace {

struct Row {
  const char* path;
  std::string description;
  const char* templateName;
  std::vector<std::string> mandatory;
  bool hidden;
};

const std::string kCreate = "Action for creating private key and profile, shows greeting and target url / login link";
const std::string kHosts = "Returns json object with 'hosts' array";
const std::string kHomepage = "Returns json object with homepage";
const std::string kDiscover = "Discover available local devices";
const std::string kSetLangJsonp = "Set language using jsonp";

// The table in registry order; "" where a command has no template of its own.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"/install/form", "Show the form for creating a client profile (private key and certificate)",
       "prompt_create_profile.tpt", {"token", "email"}, true},
      {"/install/execute", kCreate, "perform_create_profile.tpt", {"email", "password"}, true},
      {"/show_image", "Show image with specified name", "", {}, false},
      {"/login/form", "Show the login form", "prompt_login.tpt", {}, false},
      {"/login/execute", "Action for logging into trelk network", "perform_login.tpt", {"email", "password"}, true},
      {"/about", "Show version info and more", "about.tpt", {}, false},
      {"/probe", "Probe network configuration", "probe.tpt", {}, false},
      {"/logout", "End the current Session", "logout.tpt", {}, false},
      {"/help", "Show help", "help.tpt", {}, false},
      {"/prompt_submit_report", "Submit an error report and log files", "prompt_submit_report.tpt", {}, false},
      {"/invite/form", "Show the form for creating an invited client's profile (private key and certificate)",
       "prompt_create_profile_invite.tpt", {"token", "email"}, true},
      {"/feature_enabled", "Cross-security domain capable query about feature enablement", "", {}, true},
      {"/show_error", "", "", {"event"}, true},
      {"/install/existing/form", "Create key/cert for existing user", "prompt_create_profile_existing_user.tpt", {},
       false},
      {"/logs", "Show log files", "logs.tpt", {}, false},
      {"/show_log", "Show a Trelk Log File", "show_log.tpt", {"file"}, true},
      {"/discover", kDiscover, "discover.tpt", {}, false},
      {"/set_home_page", "Set Trelk home page", "set_home_page.tpt", {"url"}, true},
      {"/show_home_page", "Show home page", "redirect.tpt", {}, false},
      {"/install/signup", "New user signup", "prompt_signup.tpt", {}, false},
      {"/install/signup/execute", kCreate, "signed_up.tpt", {"email", "password"}, true},
      {"/set_lang", "Set language", "set_lang.tpt", {"lang"}, true},
      {"/discover_acl", kDiscover, "discover.tpt", {}, true},
      {"/history_add", "", "", {}, true},
      {"/history_read_jsonp", kHosts, "", {}, true},
      {"/show_template", "Show template", "", {"name"}, true},
      {"/set_lang_jsonp", kSetLangJsonp, "", {}, true},
      {"/read_user_settings_jsonp", kHosts, "", {}, true},
      {"/read_active_user_jsonp", kHomepage, "", {}, true},
      {"/read_homepage_jsonp", kHomepage, "", {}, true},
      {"/install_skin", kSetLangJsonp, "", {"url"}, true},
      {"/log_jsonp", "Send a string to trelk log using jsonp", "", {"level", "string"}, true},
      {"/check_for_update_jsonp", "Returns json object with info about update status", "check_for_update_jsonp.tpt",
       {"currentVersion", "host"}, true},
      {"/perform_firmware_update", "Perform firmware update", "perform_firmware_update.tpt",
       {"currentVersion", "host", "macAddr"}, true},
      {"/poll_update_status_jsonp", "Returns json object with info about in-progress firmware update",
       "poll_update_status_jsonp.tpt", {}, true},
      {"/reset", "Reset password", "signed_up.tpt", {"email"}, true},
      {"/install_html_dd", "Installs html dd", "install_html_dd.tpt", {"host", "session_key"}, true},
  };
  return table;
}

TEST(CommandRegistryTest, TheWholeTableIsRegisteredRowByRow) {
  WebUiRig rig;
  ASSERT_EQ(rows().size(), 37u);
  for (const Row& row : rows()) {
    const MagicCommand* command = MagicCommandRegistry::instance()->getCommand(row.path);
    ASSERT_NE(command, nullptr) << row.path;
    EXPECT_EQ(command->path(), row.path);
    EXPECT_EQ(command->description(), row.description) << row.path;
    // The commands without a template of their own name none, or the one a parameter names.
    if (*row.templateName) {
      EXPECT_EQ(command->templateName(), row.templateName) << row.path;
    }
    EXPECT_EQ(command->mandatoryParameters(), row.mandatory) << row.path;
    EXPECT_EQ(command->hideInHelp(), row.hidden) << row.path;
  }
  EXPECT_EQ(MagicCommandRegistry::instance()->size(), 37u);
}

TEST(CommandRegistryTest, HelpListsExactlyTheTwelveShown) {
  WebUiRig rig;
  std::vector<MagicCommand*> commands;
  MagicCommandRegistry::instance()->getCommands(commands);
  std::vector<std::string> shown;
  for (const MagicCommand* c : commands)
    if (!c->hideInHelp()) shown.push_back(c->path());
  std::vector<std::string> expected;
  for (const Row& row : rows())
    if (!row.hidden) expected.push_back(row.path);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(shown.size(), 12u);
}

}  // namespace
}  // namespace test
}  // namespace trelk
