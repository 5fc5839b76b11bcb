#pragma once
// The web UI's bundle commands: "/install_html_dd" installs or updates a device host's HTML
// driver bundle for a page that holds the session key; "/install_skin" installs nothing (skins
// are installed when a page of theirs is first asked for) and always answers status 0.
#include <string>

#include "app/client/impl/magic/magic_command.h"

namespace trelk {

// Installs nothing: false.
bool installBundle(const std::string& name);

class InstallSkinJsonCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/install_skin";
  InstallSkinJsonCommand();
  bool execute(MagicContext& ctx) override;
};

// Fails without an answer for a wrong session key and for a host that names no bundle folder of
// its own below "html_dd" (".." and the like, refused by the descriptor's folder rule, with a
// warning). Otherwise answers "success", true also when the bundle was fetched too recently to
// fetch it again. A new bundle unpacked drops the session's cached driver of the host.
class InstallHtmlDdCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/install_html_dd";
  InstallHtmlDdCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace trelk
