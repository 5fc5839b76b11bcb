#include "app/client/impl/magic/commands/home_page_commands.h"

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/commands/discovery_commands.h"
#include "app/client/impl/magic/commands/jsonp_answers.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
const char* const kBlanks = " \t\r\n";
constexpr const char* kUrl = "url";
constexpr const char* kCallback = "callback";
constexpr const char* kCreateOnly = "create_only";
constexpr const char* kJsonpTemplate = "set_home_page_jsonp.tpt";
constexpr const char* kHomePageMember = "homepage";
}  // namespace

// --- /set_home_page ---

SetHomePageCommand::SetHomePageCommand() : MagicCommand(kPath, "Set Trelk home page", "set_home_page.tpt", true) {
  addMandatoryParameter(kUrl);
}

bool SetHomePageCommand::execute(MagicContext& ctx) {
  // Private mode keeps no home page; the request ends without a document.
  if (Configuration::instance->enablePrivateMode(false)) return true;
  if (!validateMandatoryInput(ctx)) return true;
  std::string file;
  const bool stored = ShowHomePageCommand::findHomePageFile(ctx, file);
  if (file.empty()) return false;
  if (!(stored && ctx.params().isset(kCreateOnly))) {
    std::string url;
    (void)ctx.params().get(kUrl, url);
    std::string error;
    if (!replaceFile(file, url, error)) TLOG_ERROR << "Could not write trelk home page file: " << error;
  }
  if (ctx.params().isset(kCallback)) {
    ctx.renderPluginTemplate(kJsonpTemplate);
    setJsonpMimeType(ctx, "text/html");
  } else {
    render(ctx);
  }
  return true;
}

// --- /show_home_page ---

ShowHomePageCommand::ShowHomePageCommand() : MagicCommand(kPath, "Show home page", "redirect.tpt", false) {}

bool ShowHomePageCommand::execute(MagicContext& ctx) {
  std::string url;
  if (!readUrlFromFile(ctx, url)) {
    TLOG_TRACE << "No homepage, showing discover page";
    url = ctx.magicPrefix() + DiscoverCommand::kPath;
  }
  std::string key;
  if (ctx.params().get(MagicParameters::kSessionKey, key)) {
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += std::string(MagicParameters::kSessionKey) + "=" + key;
  }
  // Kept out of the web UI session: the address now carries the session key.
  ctx.params().set(kUrl, url, true);
  render(ctx);
  return true;
}

bool ShowHomePageCommand::findHomePageFile(MagicContext& /*ctx*/, std::string& name) {
  std::string dir;
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false))) {
    return false;
  }
  name = dir + "/" + kFileName;
  boost::system::error_code ec;
  return boost::filesystem::exists(name, ec);
}

bool ShowHomePageCommand::readUrlFromFile(MagicContext& ctx, std::string& url) {
  std::string name;
  if (!findHomePageFile(ctx, name)) {
    // The skin's default: read and stripped by the context.
    if (!ctx.readTemplateFile(kFileName, url)) return false;
    (void)addPrefix(ctx, url);
    return true;
  }
  std::string content;
  if (!readFile(name, content)) {
    TLOG_WARN << "Could not read homepage file";
    return false;
  }
  url = strip(content, kBlanks);
  TLOG_TRACE << "Got URL from homepage file: " << url;
  (void)addPrefix(ctx, url);
  return true;
}

bool ShowHomePageCommand::addPrefix(MagicContext& ctx, std::string& url) {
  std::string scheme;
  if (!HttpUtils::extractPrefixFromUrl(ctx.getUrl(), scheme) || scheme.empty()) return false;
  std::string rest;
  HttpUtils::stripPrefixFromUrl(url, rest);
  url = scheme + "://" + rest;
  return true;
}

// --- /read_homepage_jsonp ---

ReadHomePageJson::ReadHomePageJson() : MagicCommand(kPath, "Returns json object with homepage", "", true) {}

bool ReadHomePageJson::execute(MagicContext& ctx) {
  std::string url;
  if (!ShowHomePageCommand::readUrlFromFile(ctx, url)) url.clear();
  answerJsonpMember(ctx, kHomePageMember, url);
  return true;
}

}  // namespace trelk
