#pragma once
// The web UI's side of the browsing history: a page records a host it names, or reads them all.
#include "app/client/impl/magic/magic_command.h"

namespace trelk {

// "/history_add?host=H": records H (nothing in private mode) and answers with the skin's logo, so
// that a page of any origin can call it as an image. Fails without host.
class HistoryAddCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/history_add";
  HistoryAddCommand();
  bool execute(MagicContext& ctx) override;
};

// "/history_read_jsonp?callback=f": f({ "hosts": [...] }) as application/json, oldest first.
class HistoryReadJsonCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/history_read_jsonp";
  HistoryReadJsonCommand();
  bool execute(MagicContext& ctx) override;
};

}  // namespace trelk
