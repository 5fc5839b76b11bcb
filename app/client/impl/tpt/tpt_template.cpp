#include "app/client/impl/tpt/tpt_template.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_json.h"
#include "base/log.h"
#include "template_engine/parser.h"
#include "util/http_utils.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(BROWSER)

namespace fs = boost::filesystem;

namespace trelk {

namespace {

// One scalar argument; true (a failure the processor records) for anything else.
template <std::string (*Encode)(const std::string&)>
bool encodeFunction(std::ostream& os, TPT::Object& params) {
  auto& p = params.array();
  if (p.size() != 1 || !p[0] || p[0]->gettype() != TPT::Object::type_scalar) return true;
  os << Encode(p[0]->scalar());
  return false;
}

std::string urlEncode(const std::string& text) { return HttpUtils::urlencode(text); }

void addHostFunctions(TPT::Parser& parser) {
  (void)parser.addfunction("trelk_html", &encodeFunction<&htmlEscape>);
  (void)parser.addfunction("trelk_url", &encodeFunction<&urlEncode>);
  (void)parser.addfunction("trelk_json", &encodeFunction<&MagicJson::quote>);
}

}  // namespace

void TptTemplate::render(TPT::Symbols& symbols, std::string& out, const std::string& includeDir) {
  boost::system::error_code ec;
  if (path_.empty() || !fs::exists(path_, ec)) {
    templateError("Could not find template: " + htmlEscape(path_), out);
    return;
  }
  TPT::Parser parser(path_.c_str(), symbols);
  addHostFunctions(parser);
  const fs::path templateDir = fs::path(path_).parent_path();
  if (!includeDir.empty()) parser.addincludepath(includeDir.c_str());
  parser.addincludepath(templateDir.string().c_str());
  const fs::path staticDir = templateDir.parent_path() / "static";
  if (fs::is_directory(staticDir, ec)) parser.addincludepath(staticDir.string().c_str());
  TLOG_DEBUG << "Rendering TPT document: " << path_ << ", include path: [" << includeDir << "], ["
             << templateDir.string() << "]";
  std::ostringstream rendered;
  if (parser.run(rendered)) {
    dumpTptErrors(parser, out);
    return;
  }
  out = rendered.str();
}

void TptTemplate::dumpTptErrors(TPT::Parser& parser, std::string& out) {
  std::string message = "Error(s) when patching template " + htmlEscape(path_);
  std::vector<std::string> errors;
  if (parser.geterrorlist(errors)) {
    message += ": <p><ul>";
    for (const auto& error : errors) {
      TLOG_ERROR << "Error when patching TPT template: " << error;
      message += "<li>" + htmlEscape(error) + "</li>";
    }
    message += "</ul></p>";
  }
  templateError(message, out);
}

void TptTemplate::templateError(const std::string& message, std::string& out) {
  out = "<html><body><h1>An error occurred</h1><p>" + message +
        "</p><p>Please contact your device vendor for support and report this error. "
        "<a href=\"javascript:history.back()\">Go back</a> or "
        "<a href=\"trelk://self/discover\">check for local devices</a>.";
  TLOG_ERROR << "Template error: " << message << " - document was:\n" << out;
}

std::string TptTemplate::supportLink(int code, const std::string& details) {
  // Any text that does not split gives the default prefix.
  const std::string prefix = MagicContext::magicPrefix("-");
  return "<a href=\"" + htmlEscape(prefix) + "/prompt_submit_report?error_code=" + std::to_string(code) +
         "&amp;details=" + HttpUtils::urlencode(details) + "\">Support</a>";
}

void TptTemplate::debugDumpTemplate(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    TLOG_ERROR << "Could not open template " << path << ": File error - " << std::strerror(errno);
    return;
  }
  TLOG_DEBUG << "===== Dumping template " << path;
  std::string line;
  unsigned number = 0;
  while (std::getline(in, line)) TLOG_DEBUG << ++number << ": " << line;
  if (in.bad()) {
    TLOG_ERROR << "An error occurred when reading template data: " << std::strerror(errno);
    return;
  }
  TLOG_DEBUG << "===== (end of template dump)";
}

}  // namespace trelk
