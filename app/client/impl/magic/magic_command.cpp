#include "app/client/impl/magic/magic_command.h"

#include <cstring>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

MagicCommand::MagicCommand(const std::string& path, const std::string& description, const std::string& templateName,
                           bool hideInHelp)
    : path_(path), description_(description), templateName_(templateName), hideInHelp_(hideInHelp) {}

MagicCommand::~MagicCommand() = default;

bool MagicCommand::isHostedMagic(const std::string& url) {
  std::string path;
  if (!HttpUtils::extractPathFromUrl(url, path, false)) return false;
  return path.compare(0, std::strlen(kHostedPrefix), kHostedPrefix) == 0;
}

bool MagicCommand::isMagic(const std::string& url) {
  std::string host;
  if (!HttpUtils::extractHostFromUrl(url, host)) return false;
  return host == Configuration::instance->magicHostName(false);
}

bool MagicCommand::render(MagicContext& ctx) {
  ctx.renderPluginTemplate(templateName_);
  return true;
}

bool MagicCommand::validateMandatoryInput(MagicContext& ctx) {
  std::string missing;
  if (ctx.params().validatePresenceOf(mandatory_, missing)) return true;
  ctx.handleError(Event::MISSING_PARAMETERS, missing, "", "");
  return false;
}

bool MagicCommand::validateMandatoryInput(MagicContext& ctx, int& code, std::string& name) {
  if (ctx.params().validatePresenceOf(mandatory_, name)) return true;
  code = Event::MISSING_PARAMETERS;
  return false;
}

bool MagicCommand::validateMandatoryInputNoEmptyParams(MagicContext& ctx, int& code, std::string& name) {
  if (!validateMandatoryInput(ctx, code, name)) return false;
  if (ctx.params().validateAllNonEmpty(mandatory_, name)) return true;
  code = Event::EMPTY_PARAMETER;
  return false;
}

namespace {

// Empty on success, else the reason.
std::string parsePort(const std::string& text, uint16_t& port) {
  if (text.empty()) return "empty value";
  size_t i = 0;
  bool negate = false;
  if (text[0] == '+' || text[0] == '-') {
    negate = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return "no digits";
  unsigned long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return "not a decimal number";
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return "out of range";
  }
  port = static_cast<uint16_t>(negate ? (65536 - value) % 65536 : value);
  return std::string();
}

}  // namespace

bool MagicCommand::readPortParameter(MagicContext& ctx, uint16_t& port, const std::string& name) {
  std::string text;
  (void)ctx.params().get(name, text);
  uint16_t value = 0;
  const std::string reason = parsePort(text, value);
  if (reason.empty()) {
    port = value;
    return true;
  }
  TLOG_WARN << "Bad port number input: " << reason << " (" << LogUtil::quoted(text) << ")";
  ctx.handleError(Event::INVALID_PORT_NUMBER, "", "", "");
  return false;
}

}  // namespace trelk
