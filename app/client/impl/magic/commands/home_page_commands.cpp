#include "app/client/impl/magic/commands/home_page_commands.h"

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/magic_context.h"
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
}  // namespace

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

}  // namespace trelk
