#pragma once
// The language of the web UI pages and what a page's script may ask of the user's settings. The
// choice lives in "language.txt" of the user data directory, which the environment reads each
// time the language setting is asked for; a change is announced under kLangChangedTopic.
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

// Stores lang and renders its page. "/set_lang" and "/set_lang_jsonp" store alike: kSystemLanguage
// deletes the file (a folder under its name included); any other value replaces the file and is
// published, whether or not the file could be written. Without a user data directory both fail
// without an answer, storing and publishing nothing.
class SetLanguageCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/set_lang";
  static constexpr const char* kLangChangedTopic = "topicLangChanged";
  static constexpr const char* kLanguageFile = "language.txt";
  // The value that gives the choice back to the system.
  static constexpr const char* kSystemLanguage = "system";
  SetLanguageCommand();
  bool execute(MagicContext& ctx) override;
};

class SetLangJsonCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/set_lang_jsonp";
  SetLangJsonCommand();
  bool execute(MagicContext& ctx) override;
};

class ReadUserSettingsJson : public MagicCommand {
 public:
  static constexpr const char* kPath = "/read_user_settings_jsonp";
  ReadUserSettingsJson();
  bool execute(MagicContext& ctx) override;
};

// Fails without an answer while the session is not logged in.
class ReadActiveUserJson : public MagicCommand {
 public:
  static constexpr const char* kPath = "/read_active_user_jsonp";
  ReadActiveUserJson();
  bool execute(MagicContext& ctx) override;
};

}  // namespace trelk
