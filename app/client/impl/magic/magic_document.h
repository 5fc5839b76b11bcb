#pragma once
// One page of the web UI: a template file rendered with the request's parameters and the web
// UI's own symbols into the request context's answer, as text/html. Constructing and
// destroying a document touch nothing: only render() writes.
#include <string>

#include "app/client/impl/tpt/tpt_template.h"

namespace TPT {
class Symbols;
}

namespace trelk {

class MagicContext;

class MagicDocument {
 public:
  // `context` is not owned and outlives the document; `includeDir` may be empty.
  MagicDocument(MagicContext& context, const std::string& templateFile, const std::string& includeDir);

  // Saves the request's simple parameters (less the session-excluded ones) to its web UI
  // session, renders the template and writes the page (or the template's error page).
  void render();
  // The request's simple parameters, then the web UI symbols (_self, _host, _email, _scheme,
  // _version_* ...), then its hash and array parameters. Simple parameters whose names hold '$'
  // or '[' are left out: such a name would itself be run as a template, or grow an array to any
  // index it names.
  void populateTemplateSymTable(TPT::Symbols& symbols);

 private:
  MagicContext& context_;
  TptTemplate template_;
  std::string includeDir_;
};

}  // namespace trelk
