#pragma once
// The user's home page of the web UI: an address kept in "homepage.txt" of the user data
// directory, or the skin's default "homepage.txt" when the user stored none. Whichever source it
// comes from, the address is shown under the scheme of the current request, so a stored "http"
// address opens through the engine's own scheme when the page came that way.
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

class ShowHomePageCommand {
 public:
  // The name of the home page file, in the user data directory and in a skin's templates.
  static constexpr const char* kFileName = "homepage.txt";

  // `name` := <user data directory>/homepage.txt; true when that file exists. False, `name`
  // left empty, when the user data directory cannot be resolved.
  static bool findHomePageFile(MagicContext& ctx, std::string& name);
  // The stored address (stripped of blanks, tabs, CRs and LFs at both ends), else the skin's
  // default, with the request's scheme. False when the stored file cannot be opened ("Could not
  // read homepage file") or, with no stored file, when the skin has no readable default.
  static bool readUrlFromFile(MagicContext& ctx, std::string& url);
  // Replaces the scheme of `url` (or puts one in front when it has none) by the scheme of the
  // request. False, `url` untouched, when the request's URL has no scheme.
  static bool addPrefix(MagicContext& ctx, std::string& url);
};

}  // namespace trelk
