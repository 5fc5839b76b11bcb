#include "app/client/impl/magic/magic_document.h"

#include <boost/make_shared.hpp>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/magic_session_store.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "template_engine/symbols.h"
#include "util/http_utils.h"
#include "util/version.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

MagicDocument::MagicDocument(MagicContext& context, const std::string& templateFile, const std::string& includeDir)
    : context_(context), template_(templateFile), includeDir_(includeDir) {}

void MagicDocument::render() {
  std::string id;
  if (context_.getSessionId(id)) {
    auto saved = boost::make_shared<MagicSessionStore::Values>();
    MagicParameters& params = context_.params();
    for (const auto& entry : params.getSimpleParameters()) {
      if (!params.isSessionExcludedParameter(entry.first)) saved->insert(entry);
    }
    (void)MagicSessionStore::instance().saveSessionData(id, saved);
  }
  TPT::Symbols symbols(true);
  populateTemplateSymTable(symbols);
  TLOG_TRACE << "TPT render begin";
  std::string text;
  template_.render(symbols, text, includeDir_);
  TLOG_TRACE << "TPT render end";
  (void)context_.writeDocument(text, "text/html");
}

void MagicDocument::populateTemplateSymTable(TPT::Symbols& symbols) {
  MagicParameters& params = context_.params();
  for (const auto& entry : params.getSimpleParameters()) {
    // A '$' would run the name as a template, and a subscript grows an array to its index:
    // neither may come from a request.
    if (entry.first.find_first_of("$[") != std::string::npos) {
      TLOG_WARN << "Parameter name " << LogUtil::quoted(entry.first) << " is no symbol name, left out";
      continue;
    }
    (void)symbols.set(entry.first, entry.second);
  }
  const std::string url = context_.getUrl();
  std::string text;
  if (HttpUtils::extractBasePartFromUrl(url, text)) (void)symbols.set("_self_noquery", text);
  if (HttpUtils::extractHostFromUrl(url, text)) (void)symbols.set("_host", text);
  std::string email;
  std::shared_ptr<SessionInterface> session = context_.trelkSession();
  if (session && session->isLoggedIn()) session->getLastUsedEmail(email);
  (void)symbols.set("_email", email);
  (void)symbols.set("_self", url);
  (void)symbols.set("_portal_url", Configuration::instance->urlWww(false));
  (void)symbols.set("_version_major", std::to_string(versionMajor()));
  (void)symbols.set("_version_minor", std::to_string(versionMinor()));
  (void)symbols.set("_version_patch", std::to_string(versionPatch()));
  (void)symbols.set("_version_prerelease", versionPrerelease());
  (void)symbols.set("_version_build", versionBuild());
  (void)symbols.set("_version_description", versionDesc());
  (void)symbols.set("_scheme", Configuration::instance->urlScheme(false));
  (void)symbols.set("_user_lang", Environment::accessInstance(false)->getLanguageSetting());
  (void)symbols.set("_lang", "en");
  for (const auto& entry : params.getHashParameters()) (void)symbols.set(entry.first, entry.second);
  for (const auto& entry : params.getArrayParameters()) (void)symbols.set(entry.first, entry.second);
}

}  // namespace trelk
