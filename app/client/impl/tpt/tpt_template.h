#pragma once
// Renders one template file of the web UI (a skin page or a device driver's template) into HTML,
// and turns every failure into a complete HTML error page instead of an empty answer.
//
// Templates get three functions for values that come from a request: @trelk_html(x) (HTML
// text), @trelk_url(x) (percent-encoded) and @trelk_json(x) (a JSON string literal).
#include <string>

namespace TPT {
class Parser;
class Symbols;
}  // namespace TPT

namespace trelk {

class TptTemplate {
 public:
  explicit TptTemplate(const std::string& path) : path_(path) {}

  // Renders the file with the symbols into `out`: the page, or the error page when the file is
  // missing or the template has errors (nothing of such a template is shown). Include folders:
  // `includeDir` when not empty, the template's folder, then "static" beside that folder when it
  // exists.
  void render(TPT::Symbols& symbols, std::string& out, const std::string& includeDir);
  // `out` becomes the error page for the HTML `message`; logged.
  void templateError(const std::string& message, std::string& out);
  // `out` becomes the error page listing the parser's errors (each HTML-escaped).
  void dumpTptErrors(TPT::Parser& parser, std::string& out);
  // The HTML link to the web UI's error report form for the code and details.
  static std::string supportLink(int code, const std::string& details);
  // The file's lines to the log.
  static void debugDumpTemplate(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace trelk
