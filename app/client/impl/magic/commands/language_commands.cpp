#include "app/client/impl/magic/commands/language_commands.h"

#include <exception>

#include <boost/filesystem/operations.hpp>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/commands/jsonp_answers.h"
#include "app/client/impl/magic/commands/user_files.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/topic/trelk_topic_service.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
constexpr const char* kLang = "lang";
constexpr const char* kLanguageMember = "language";
constexpr const char* kEmailMember = "email";
constexpr const char* kEmptyAnswer = "({})";

// False only when the user data directory cannot be resolved.
bool storeLanguage(const std::string& lang) {
  std::string dir;
  if (!userDataDir(dir)) return false;
  const std::string file = dir + "/" + SetLanguageCommand::kLanguageFile;
  try {
    if (lang == SetLanguageCommand::kSystemLanguage) {
      // Whatever stands under the name goes, a folder with its contents included.
      (void)boost::filesystem::remove_all(file);
      return true;
    }
    std::string error;
    if (!replaceFile(file, lang, error)) TLOG_ERROR << "Could not write language file: " << error;
    // Announced even when the file could not be written: listeners learn what the user chose.
    Singleton<TrelkTopicService>::accessInstance(false)->notify(SetLanguageCommand::kLangChangedTopic, lang);
  } catch (const std::exception& e) {
    TLOG_ERROR << "Could not write language file: " << e.what();
  }
  return true;
}

}  // namespace

// --- /set_lang ---

SetLanguageCommand::SetLanguageCommand() : MagicCommand(kPath, "Set language", "set_lang.tpt", true) {
  addMandatoryParameter(kLang);
}

bool SetLanguageCommand::execute(MagicContext& ctx) {
  if (!validateMandatoryInput(ctx)) return true;
  std::string lang;
  (void)ctx.params().get(kLang, lang);
  if (!storeLanguage(lang)) return false;
  // Rendered after the change: the page's "_user_lang" already shows the new setting.
  render(ctx);
  return true;
}

// --- /set_lang_jsonp ---

SetLangJsonCommand::SetLangJsonCommand() : MagicCommand(kPath, "Set language using jsonp", "", true) {}

bool SetLangJsonCommand::execute(MagicContext& ctx) {
  std::string lang;
  (void)ctx.params().get(kLang, lang);
  if (!storeLanguage(lang)) return false;
  answerJsonp(ctx, kEmptyAnswer);
  return true;
}

// --- /read_user_settings_jsonp ---

ReadUserSettingsJson::ReadUserSettingsJson()
    : MagicCommand(kPath, "Returns json object with 'hosts' array", "", true) {}

bool ReadUserSettingsJson::execute(MagicContext& ctx) {
  answerJsonpMember(ctx, kLanguageMember, Environment::accessInstance(false)->getLanguageSetting());
  return true;
}

// --- /read_active_user_jsonp ---

ReadActiveUserJson::ReadActiveUserJson() : MagicCommand(kPath, "Returns json object with homepage", "", true) {}

bool ReadActiveUserJson::execute(MagicContext& ctx) {
  const auto session = ctx.trelkSession();
  if (!session || !session->isLoggedIn()) return false;
  std::string email;
  session->getLastUsedEmail(email);
  answerJsonpMember(ctx, kEmailMember, email);
  return true;
}

}  // namespace trelk
