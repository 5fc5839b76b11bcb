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
  // The commands of the web UI, in the order of the command table, with who may run each: those
  // that answer with session data (key, history, user, update state) or change state only for
  // the engine's own pages.
  const auto any = MagicCommand::Access::kAny;
  const auto own = MagicCommand::Access::kOwnPages;
  add(std::make_unique<PromptCreateProfileCommand>(), any);
  add(std::make_unique<PerformCreateProfileCommand>(), any);
  add(std::make_unique<ShowImageCommand>(), any);
  add(std::make_unique<PromptLoginCommand>(), any);
  add(std::make_unique<PerformLoginCommand>(), own);
  add(std::make_unique<AboutCommand>(), any);
  add(std::make_unique<ProbeCommand>(), any);
  add(std::make_unique<LogoutCommand>(), own);
  add(std::make_unique<HelpCommand>(), any);
  add(std::make_unique<PromptSubmitReportCommand>(), any);
  add(std::make_unique<PromptCreateProfileInviteCommand>(), any);
  add(std::make_unique<FeatureEnabledCommand>(), any);
  add(std::make_unique<ShowErrorCommand>(), any);
  add(std::make_unique<PromptCreateProfileExistingUserCommand>(), any);
  add(std::make_unique<LogsCommand>(), any);
  add(std::make_unique<ShowLogCommand>(), any);
  add(std::make_unique<DiscoverCommand>(), any);
  add(std::make_unique<SetHomePageCommand>(), own);
  add(std::make_unique<ShowHomePageCommand>(), any);
  add(std::make_unique<PromptSignupCommand>(), any);
  add(std::make_unique<PerformSignupCommand>(), any);
  add(std::make_unique<SetLanguageCommand>(), own);
  add(std::make_unique<DiscoverWithAclCommand>(), any);
  add(std::make_unique<HistoryAddCommand>(), own);
  add(std::make_unique<HistoryReadJsonCommand>(), own);
  add(std::make_unique<ShowTemplateMagicCommand>(), any);
  add(std::make_unique<SetLangJsonCommand>(), own);
  add(std::make_unique<ReadUserSettingsJson>(), any);
  add(std::make_unique<ReadActiveUserJson>(), own);
  add(std::make_unique<ReadHomePageJson>(), any);
  add(std::make_unique<InstallSkinJsonCommand>(), any);
  add(std::make_unique<LogJsonCommand>(), any);
  add(std::make_unique<CheckForUpdateJsonp>(), own);
  add(std::make_unique<PerformFirmwareUpdateCommand>(), own);
  add(std::make_unique<PollUpdateStatusJsonp>(), own);
  add(std::make_unique<ResetPasswordCommand>(), any);
  add(std::make_unique<InstallHtmlDdCommand>(), own);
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

void MagicCommandRegistry::add(std::unique_ptr<MagicCommand> command, MagicCommand::Access access) {
  if (command) command->setAccess(access);
  add(std::move(command));
}

std::unique_ptr<MagicCommand> MagicCommandRegistry::remove(const std::string& path) {
  auto it = commands_.find(path);
  if (it == commands_.end()) return nullptr;
  std::unique_ptr<MagicCommand> command = std::move(it->second);
  commands_.erase(it);
  return command;
}

}  // namespace trelk
