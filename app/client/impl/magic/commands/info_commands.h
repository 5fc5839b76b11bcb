#pragma once
// Pages about the engine and for diagnosing it: version and login, the command list, the network
// probe, the log files and an error report form, and a way for a page to write into the log.
#include <cstddef>
#include <memory>
#include <string>

#include "app/client/impl/magic/magic_command.h"
#include "util/clock.h"

namespace trelk {

// "/about": email (the last login's when logged in, else "(not logged in)") and domain.
class AboutCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/about";
  static constexpr const char* kNotLoggedIn = "(not logged in)";
  AboutCommand();
  bool execute(MagicContext& ctx) override;
};

// "/help": every command not hidden from help, path to description, ordered by path.
class HelpCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/help";
  HelpCommand();
  bool execute(MagicContext& ctx) override;
};

// "/probe": the IPv4 interface addresses and the NAT analysis (blocks up to 5 s).
class ProbeCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/probe";
  ProbeCommand();
  bool execute(MagicContext& ctx) override;
  // "Active interfaces:\n", each address and "\n", one more "\n", then the analysis printed; its
  // limit runs on `clock`.
  static std::string report(const std::shared_ptr<Clock>& clock);
};

// "/logs": the ".txt" files of <user data>/logs. False when that folder is missing.
class LogsCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/logs";
  LogsCommand();
  bool execute(MagicContext& ctx) override;
};

// "/show_log?file=F": <user data>/logs/F with '<' and '>' written as references. False in
// private mode, for a name that could leave the folder, and for a missing or unreadable file.
class ShowLogCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/show_log";
  ShowLogCommand();
  bool execute(MagicContext& ctx) override;
};

// "/log_jsonp?level=L&string=S": logs "SELF_LOG: " and S, decoded, at level L (trace, debug,
// info, warn or error; anything else logs nothing) as one line, control bytes escaped. Answers
// "<callback>({})".
class LogJsonCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/log_jsonp";
  LogJsonCommand();
  bool execute(MagicContext& ctx) override;
};

// "/prompt_submit_report": the report form with version, platform, e-mail, the NAT analysis and
// the last kMaxLogBytes of the current log file (none in private mode). False when there is no
// current log file or it cannot be read.
class PromptSubmitReportCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/prompt_submit_report";
  static constexpr size_t kMaxLogBytes = 1000000;
  PromptSubmitReportCommand();
  bool execute(MagicContext& ctx) override;
  // The persistent name of the last log output that has one; empty when none has.
  static std::string currentLogFile();
};

}  // namespace trelk
