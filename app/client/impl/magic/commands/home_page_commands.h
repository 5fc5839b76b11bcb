#pragma once
// The user's home page of the web UI: an address kept in "homepage.txt" of the user data
// directory, or the skin's default "homepage.txt" when the user stored none. Whichever source it
// comes from, the address is shown under the scheme of the current request, so a stored "http"
// address opens through the engine's own scheme when the page came that way.
//
// Any page may set the home page; "/show_home_page" hands the session key it is given on to the
// stored address, which device pages reached through the engine rely on.
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

// Stores the url parameter (kept as it is when create_only is given and a home page is stored);
// answers the page, or set_home_page_jsonp.tpt with a callback. In private mode it stores and
// answers nothing. A failed write is logged, not shown.
class SetHomePageCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/set_home_page";
  SetHomePageCommand();
  bool execute(MagicContext& ctx) override;
};

// Redirects to the home page, or to the discovery page when there is none, with the session_key
// parameter appended to the address when given.
class ShowHomePageCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/show_home_page";
  // The name of the home page file, in the user data directory and in a skin's templates.
  static constexpr const char* kFileName = "homepage.txt";

  ShowHomePageCommand();
  bool execute(MagicContext& ctx) override;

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

// callback + ({ "homepage": <address> }), the address empty when none can be read.
class ReadHomePageJson : public MagicCommand {
 public:
  static constexpr const char* kPath = "/read_homepage_jsonp";
  ReadHomePageJson();
  bool execute(MagicContext& ctx) override;
};

}  // namespace trelk
