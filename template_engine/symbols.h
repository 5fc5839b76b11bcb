#pragma once
// TPT::Symbols, the variables a template sees. Names are paths: dotted parts walk into hashes,
// bracketed subscripts index arrays ("row[2].name"), and a name that contains "$" is rendered
// as a template first ("list[${i}]", "${${name}}").
//
// Every operation that reports success returns false on success and true on failure; the
// predicates return plain truth. Reads never change the table, except through what a rendered
// name or subscript does itself.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "template_engine/object.h"

namespace TPT {

class Symbols;
class Symbols_Impl;

// Renders template text for a table: the names that contain "$" and the subscripts that are
// not plain digits. The template processor implements it.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Renders text as a template with the variables of symbols into out; true when rendering
  // recorded any error (out is then not to be used).
  [[nodiscard]] virtual bool render(const std::string& text, Symbols& symbols, std::string& out) = 0;
};

class Symbols {
 public:
  // An empty table; builtins adds the template_* symbols, VERSION and PML.
  explicit Symbols(bool builtins = true);
  // Every top-level entry of other, values shared; no renderer. Throws tptexception
  // "Tried to copy non-hash symbols table" when other's root is no hash.
  Symbols(const Symbols& other);
  // The root becomes a one-level copy of other's root; the renderer stays.
  Symbols& operator=(const Symbols& other);
  ~Symbols();

  // Adds (or replaces) every top-level entry of other, sharing the values; throws as the copy
  // constructor does.
  void copy(const Symbols& other);

  // The scalar's text, "[ARRAY]", "[HASH]" or "[ERROR]" (kind none). True with out emptied for
  // a token value or a name that does not resolve.
  [[nodiscard]] bool get(const std::string& name, std::string& out) const;
  // A scalar's text, an array's scalar members, or "[HASH]"; true with out empty for a name
  // that does not resolve or holds kind none or a token.
  [[nodiscard]] bool get(const std::string& name, std::vector<std::string>& out) const;

  [[nodiscard]] bool set(const std::string& name, const std::string& text);
  [[nodiscard]] bool set(const std::string& name, const char* text);
  [[nodiscard]] bool set(const std::string& name, int number);
  [[nodiscard]] bool set(const std::string& name, const std::vector<std::string>& texts);
  [[nodiscard]] bool set(const std::string& name, const std::map<std::string, std::string>& texts);
  // The target becomes a one-level copy of value. Refused (true, the target unchanged) when the
  // target would then reach itself through value's members.
  [[nodiscard]] bool set(const std::string& name, Object& value);

  // Appends one new member to the array at name; a name holding anything else becomes an empty
  // array first, a missing one is created.
  [[nodiscard]] bool push(const std::string& name, const std::string& text);
  [[nodiscard]] bool push(const std::string& name, const char* text);
  [[nodiscard]] bool push(const std::string& name, const std::vector<std::string>& texts);
  [[nodiscard]] bool push(const std::string& name, const std::map<std::string, std::string>& texts);
  // Refused (true, nothing changed) when the array would then reach itself.
  [[nodiscard]] bool push(const std::string& name, Object& value);

  bool exists(const std::string& name) const;
  // False when name does not resolve; true for kind none or a token; else whether the text,
  // the array or the hash is empty.
  bool empty(const std::string& name) const;
  bool isscalar(const std::string& name) const;
  bool isarray(const std::string& name) const;
  bool ishash(const std::string& name) const;
  // Members of the array at name; 0 for anything else.
  unsigned int size(const std::string& name) const;
  // Sets name to the empty text; the entry stays.
  [[nodiscard]] bool unset(const std::string& name);

  // The renderer for names with "$" and expression subscripts; not owned, must outlive its use.
  // A processor sets itself while it runs; without one, a processor without include
  // directories renders them.
  void setrenderer(Renderer* renderer);
  Renderer* getrenderer() const;

  // The implementation, for the template processor.
  Symbols_Impl& impl() const { return *impl_; }

 private:
  bool iskind(const std::string& name, int kind) const;

  std::unique_ptr<Symbols_Impl> impl_;
};

}  // namespace TPT
