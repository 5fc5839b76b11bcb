#pragma once
// The web UI's commands by URL path. One process-wide instance, made and populated on first use
// under a mutex; lookups afterwards only read. The registry owns its commands.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

class MagicCommandRegistry {
 public:
  // The registry, populated on the first call.
  static MagicCommandRegistry* instance();
  // Deletes the instance (the next instance() makes a new one). Not while a request runs.
  static void cleanup();

  virtual MagicCommand* getCommand(const std::string& path);
  virtual ~MagicCommandRegistry();

  // Every command, sorted by path (bytewise), appended to `commands`.
  void getCommands(std::vector<MagicCommand*>& commands);
  // Registers under the command's path; a command registered before under that path is deleted.
  void add(std::unique_ptr<MagicCommand> command);
  // As add, the command's access set first.
  void add(std::unique_ptr<MagicCommand> command, MagicCommand::Access access);
  // Takes the command of `path` out of the registry (the caller owns it); null when none.
  std::unique_ptr<MagicCommand> remove(const std::string& path);
  size_t size() const { return commands_.size(); }

 private:
  MagicCommandRegistry() = default;
  void populate();

  static std::mutex mutex_;
  static MagicCommandRegistry* instance_;
  std::map<std::string, std::unique_ptr<MagicCommand>> commands_;
};

}  // namespace trelk
