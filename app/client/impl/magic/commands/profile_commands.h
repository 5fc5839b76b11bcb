#pragma once
// The profile forms and actions of the web UI: creating a user profile (a local key whose
// certificate the portal signs), signing up, and asking for a password reset.
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

class PromptCreateProfileCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/install/form";
  PromptCreateProfileCommand();
  bool execute(MagicContext& ctx) override;

 protected:
  PromptCreateProfileCommand(const std::string& path, const std::string& description, const std::string& templateName);
};

class PromptCreateProfileInviteCommand : public PromptCreateProfileCommand {
 public:
  static constexpr const char* kPath = "/invite/form";
  PromptCreateProfileInviteCommand();
};

class PromptCreateProfileExistingUserCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/install/existing/form";
  PromptCreateProfileExistingUserCommand();
  bool execute(MagicContext& ctx) override;
};

class PromptSignupCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/install/signup";
  PromptSignupCommand();
  bool execute(MagicContext& ctx) override;
};

// The input check of the two actions: mandatory parameters present and not empty, and a
// password of at least minimumPasswordLength bytes.
class PerformProfileCommand : public MagicCommand {
 public:
  using MagicCommand::MagicCommand;
  bool validateInput(MagicContext& ctx, int& code, std::string& message);
};

class PerformCreateProfileCommand : public PerformProfileCommand {
 public:
  static constexpr const char* kPath = "/install/execute";
  PerformCreateProfileCommand();
  bool execute(MagicContext& ctx) override;
};

class PerformSignupCommand : public PerformProfileCommand {
 public:
  static constexpr const char* kPath = "/install/signup/execute";
  PerformSignupCommand();
  bool execute(MagicContext& ctx) override;
};

class ResetPasswordCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/reset";
  ResetPasswordCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace trelk
