#include "app/client/impl/magic/magic_command_registry.h"

#include <algorithm>

#include "app/client/impl/magic/commands/bundle_commands.h"
#include "app/client/impl/magic/commands/discovery_commands.h"
#include "app/client/impl/magic/commands/firmware_commands.h"
#include "app/client/impl/magic/commands/history_commands.h"
#include "app/client/impl/magic/commands/home_page_commands.h"
#include "app/client/impl/magic/commands/info_commands.h"
#include "app/client/impl/magic/commands/language_commands.h"
#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/commands/profile_commands.h"
#include "base/log.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

std::mutex MagicCommandRegistry::mutex_;
MagicCommandRegistry* MagicCommandRegistry::instance_ = nullptr;

MagicCommandRegistry* MagicCommandRegistry::instance() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!instance_) {
    instance_ = new MagicCommandRegistry();
    instance_->populate();
  }
  return instance_;
}

void MagicCommandRegistry::cleanup() {
  std::lock_guard<std::mutex> lock(mutex_);
  delete instance_;
  instance_ = nullptr;
}

void MagicCommandRegistry::populate() {
  // The commands of the web UI, in the order of the command table.
  add(std::make_unique<PromptCreateProfileCommand>());
  add(std::make_unique<PerformCreateProfileCommand>());
  add(std::make_unique<ShowImageCommand>());
  add(std::make_unique<PromptLoginCommand>());
  add(std::make_unique<PerformLoginCommand>());
  add(std::make_unique<AboutCommand>());
  add(std::make_unique<ProbeCommand>());
  add(std::make_unique<LogoutCommand>());
  add(std::make_unique<HelpCommand>());
  add(std::make_unique<PromptSubmitReportCommand>());
  add(std::make_unique<PromptCreateProfileInviteCommand>());
  add(std::make_unique<FeatureEnabledCommand>());
  add(std::make_unique<ShowErrorCommand>());
  add(std::make_unique<PromptCreateProfileExistingUserCommand>());
  add(std::make_unique<LogsCommand>());
  add(std::make_unique<ShowLogCommand>());
  add(std::make_unique<DiscoverCommand>());
  add(std::make_unique<SetHomePageCommand>());
  add(std::make_unique<ShowHomePageCommand>());
  add(std::make_unique<PromptSignupCommand>());
  add(std::make_unique<PerformSignupCommand>());
  add(std::make_unique<SetLanguageCommand>());
  add(std::make_unique<DiscoverWithAclCommand>());
  add(std::make_unique<HistoryAddCommand>());
  add(std::make_unique<HistoryReadJsonCommand>());
  add(std::make_unique<ShowTemplateMagicCommand>());
  add(std::make_unique<SetLangJsonCommand>());
  add(std::make_unique<ReadUserSettingsJson>());
  add(std::make_unique<ReadActiveUserJson>());
  add(std::make_unique<ReadHomePageJson>());
  add(std::make_unique<InstallSkinJsonCommand>());
  add(std::make_unique<LogJsonCommand>());
  add(std::make_unique<CheckForUpdateJsonp>());
  add(std::make_unique<PerformFirmwareUpdateCommand>());
  add(std::make_unique<PollUpdateStatusJsonp>());
  add(std::make_unique<ResetPasswordCommand>());
  add(std::make_unique<InstallHtmlDdCommand>());
  TLOG_TRACE << "Magic command registry populated, cmd count is " << commands_.size();
}

MagicCommandRegistry::~MagicCommandRegistry() {
  commands_.clear();
  TLOG_TRACE << "Magic command registry emptied";
}

MagicCommand* MagicCommandRegistry::getCommand(const std::string& path) {
  auto it = commands_.find(path);
  return it == commands_.end() ? nullptr : it->second.get();
}

void MagicCommandRegistry::getCommands(std::vector<MagicCommand*>& commands) {
  for (const auto& entry : commands_) commands.push_back(entry.second.get());
  std::sort(commands.begin(), commands.end(),
            [](const MagicCommand* a, const MagicCommand* b) { return a->path() < b->path(); });
}

void MagicCommandRegistry::add(std::unique_ptr<MagicCommand> command) {
  if (!command) return;
  const std::string path = command->path();
  commands_[path] = std::move(command);
}

std::unique_ptr<MagicCommand> MagicCommandRegistry::remove(const std::string& path) {
  auto it = commands_.find(path);
  if (it == commands_.end()) return nullptr;
  std::unique_ptr<MagicCommand> command = std::move(it->second);
  commands_.erase(it);
  return command;
}

}  // namespace trelk
