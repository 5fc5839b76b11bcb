#include "app/client/impl/magic/commands/info_commands.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/commands/jsonp_answers.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/common/connection/address_utils.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/stun/analyze_stun.h"
#include "util/string_utils.h"
#include "util/trelk_events.h"
#include "util/version.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
const char* const kEmail = "email";
const char* const kMagic = "magic";
const char* const kSupportUrl = "support_url";
const char* const kFile = "file";

bool userDataDir(std::string& dir) {
  return Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false));
}

// The analysis with its limit on the clock of the request's session (the real one without).
std::string stunAnalysis(const std::shared_ptr<Clock>& clock) {
  std::ostringstream out;
  out << stun::AnalyzeSTUN(clock);
  return out.str();
}

std::shared_ptr<Clock> sessionClock(MagicContext& ctx) {
  const std::shared_ptr<SessionInterface> session = ctx.trelkSession();
  return session ? session->clock() : realClock();
}

// The last `limit` bytes of the file (all of it when shorter), read without the rest; false when
// it cannot be read.
bool readTail(const std::string& path, size_t limit, std::string& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  const std::streamoff start = size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
  in.seekg(start);
  std::string data(static_cast<size_t>(size - start), '\0');
  // A file that shrank meanwhile (the log rotates) gives what is there.
  in.read(&data[0], static_cast<std::streamsize>(data.size()));
  if (in.bad()) return false;
  data.resize(static_cast<size_t>(in.gcount()));
  out.swap(data);
  return true;
}

bool fileExists(const std::string& path) {
  boost::system::error_code ec;
  return !path.empty() && boost::filesystem::exists(path, ec) && !ec;
}
}  // namespace

// --- /about ---

AboutCommand::AboutCommand() : MagicCommand(kPath, "Show version info and more", "about.tpt", false) {}

bool AboutCommand::execute(MagicContext& ctx) {
  std::string email = kNotLoggedIn;
  const auto session = ctx.trelkSession();
  if (session && session->isLoggedIn()) session->getLastUsedEmail(email);
  ctx.params().set(kEmail, email, true);
  ctx.params().set("domain", Configuration::instance->urlPortalDomain(false), true);
  render(ctx);
  return true;
}

// --- /help ---

HelpCommand::HelpCommand() : MagicCommand(kPath, "Show help", "help.tpt", false) {}

bool HelpCommand::execute(MagicContext& ctx) {
  std::vector<MagicCommand*> all;
  MagicCommandRegistry::instance()->getCommands(all);
  std::map<std::string, std::string> commands;
  for (const MagicCommand* command : all) {
    if (!command->hideInHelp()) commands[command->path()] = command->description();
  }
  ctx.params().set(kSupportUrl, Configuration::instance->urlWww(false), true);
  ctx.params().set("commands", commands);
  ctx.params().set(kMagic, ctx.magicPrefix(), true);
  render(ctx);
  return true;
}

// --- /probe ---

ProbeCommand::ProbeCommand() : MagicCommand(kPath, "Probe network configuration", "probe.tpt", false) {}

std::string ProbeCommand::report(const std::shared_ptr<Clock>& clock) {
  std::string text = "Active interfaces:\n";
  std::set<std::string> addresses;
  (void)getActiveInterfaces(addresses);
  for (const std::string& address : addresses) text += address + "\n";
  return text + "\n" + stunAnalysis(clock);
}

bool ProbeCommand::execute(MagicContext& ctx) {
  const std::string results = report(sessionClock(ctx));
  ctx.params().set("results", results, true);
  ctx.params().set("results_encoded", HttpUtils::urlencode(results), true);
  ctx.params().set("probe_support_url", Configuration::instance->urlSupport(false) + "/submit", true);
  ctx.params().set("probe_support_event_code", std::to_string(Event::NETWORK_PROBED), true);
  render(ctx);
  return true;
}

// --- /logs ---

LogsCommand::LogsCommand() : MagicCommand(kPath, "Show log files", "logs.tpt", false) {}

bool LogsCommand::execute(MagicContext& ctx) {
  std::string dir;
  if (!userDataDir(dir)) return false;
  std::set<std::string> names;
  if (!listFilesInDir(names, dir + "/logs", "txt")) return false;
  ctx.params().set("logfiles", std::vector<std::string>(names.begin(), names.end()));
  ctx.params().set("title", "Show log files", true);
  ctx.params().set(kMagic, ctx.magicPrefix() + kPath, true);
  render(ctx);
  return true;
}

// --- /show_log ---

ShowLogCommand::ShowLogCommand() : MagicCommand(kPath, "Show a Trelk Log File", "show_log.tpt", true) {
  addMandatoryParameter(kFile);
}

bool ShowLogCommand::execute(MagicContext& ctx) {
  if (Configuration::instance->enablePrivateMode(false)) return false;
  if (!validateMandatoryInput(ctx)) return false;
  const std::string name = ctx.params().get(kFile);
  if (!MagicContext::isValidUserPath(name)) {
    TLOG_ERROR << "Invalid filename: " << escapeControlBytes(LogUtil::quoted(name));
    return false;
  }
  std::string dir;
  if (!userDataDir(dir)) return false;
  const std::string path = dir + "/logs/" + name;
  if (!fileExists(path)) {
    TLOG_ERROR << "No such log file: " << escapeControlBytes(LogUtil::quoted(path));
    return false;
  }
  std::string content;
  if (!readFile(path, content)) {
    TLOG_ERROR << "Error reading log file " << escapeControlBytes(LogUtil::quoted(path));
    return false;
  }
  (void)replace(content, "<", "&lt;");
  (void)replace(content, ">", "&gt;");
  ctx.params().set(kFile, name, true);
  ctx.params().set("content", content, true);
  render(ctx);
  return true;
}

// --- /log_jsonp ---

LogJsonCommand::LogJsonCommand() : MagicCommand(kPath, "Send a string to trelk log using jsonp", "", true) {
  addMandatoryParameter("level");
  addMandatoryParameter("string");
}

bool LogJsonCommand::execute(MagicContext& ctx) {
  if (!validateMandatoryInput(ctx)) return true;
  // One request, one log line: a decoded line end must not start a line of the page's making.
  const std::string line = "SELF_LOG: " + escapeControlBytes(ctx.params().getDecoded("string"));
  const std::string level = ctx.params().get("level");
  if (level == "trace") {
    TLOG_TRACE << line;
  } else if (level == "debug") {
    TLOG_DEBUG << line;
  } else if (level == "info") {
    TLOG_INFO << line;
  } else if (level == "warn") {
    TLOG_WARN << line;
  } else if (level == "error") {
    TLOG_ERROR << line;
  }
  answerJsonp(ctx, "({})");
  return true;
}

// --- /prompt_submit_report ---

PromptSubmitReportCommand::PromptSubmitReportCommand()
    : MagicCommand(kPath, "Submit an error report and log files", "prompt_submit_report.tpt", false) {}

std::string PromptSubmitReportCommand::currentLogFile() {
  std::vector<Log::LogAdapterId> adapters;
  Log::getAdapters(adapters);
  std::string name;
  for (const auto& adapter : adapters) {
    if (!adapter.persistentName.empty()) name = adapter.persistentName;
  }
  return name;
}

bool PromptSubmitReportCommand::execute(MagicContext& ctx) {
  (void)ctx.startOrJoinSession();
  std::string email;
  if (const auto session = ctx.trelkSession()) session->getLastUsedEmail(email);
  MagicParameters& params = ctx.params();
  params.set(kSupportUrl, Configuration::instance->urlSupport(false), true);
  params.set("plugin_version", Version().versionString(), true);
  params.set("browser_info", "", true);
  params.set("operating_system", Environment::accessInstance(false)->getPlatformDisplayName(), true);
  params.set(kEmail, email, true);
  params.set("stun_results", stunAnalysis(sessionClock(ctx)), true);
  const std::string logFile = currentLogFile();
  if (!fileExists(logFile)) {
    TLOG_ERROR << "No such log file: " << logFile;
    return false;
  }
  params.set("logfilename", logFile, true);
  std::string log;
  if (!Configuration::instance->enablePrivateMode(false)) {
    if (!readTail(logFile, kMaxLogBytes, log)) {
      TLOG_ERROR << "Error reading log file " << logFile;
      return false;
    }
  }
  params.set("log", log, true);
  render(ctx);
  return true;
}

}  // namespace trelk
