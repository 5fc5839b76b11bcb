#pragma once
// The name resolution of TPT::Symbols, used by the template processor as well.
#include <string>
#include <string_view>
#include <vector>

#include "template_engine/object.h"
#include "template_engine/symbols.h"

namespace TPT {

// atoi's reading of a text (leading blanks, a sign, the digits up to the first other
// character), saturating far beyond any index or count.
long long readdecimal(const std::string& text);

// Renders for tables that no processor renders for: a processor without include directories.
Renderer& defaultrenderer();

class Symbols_Impl {
 public:
  // Arrays are written with indexes 0 to kMaxIndex only.
  static constexpr long long kMaxIndex = 65535;
  // Rounds of rendering one name may take (a rendered name may contain "$" again).
  static constexpr unsigned kMaxNameRenders = 16;

  Symbols_Impl(Symbols& owner, bool builtins);

  // The object a name resolves to for reading, or null. Nothing is created.
  Object::PtrType getobjectforget(const std::string& name) { return find(name, false); }
  // As getobjectforget, for a caller that changes the object it is given.
  Object::PtrType getobjectforchange(const std::string& name) { return find(name, true); }
  // The object a name resolves to for writing, creating and converting containers on the way;
  // null when the name cannot be written (what the walk made stays).
  Object::PtrType getobjectforset(const std::string& name);

  // The top-level hash.
  Object& root() { return *root_; }

  // Binds a top-level name to a value for a while (a macro's parameters): until unbound it
  // hides the root's entry of that name, for reading and writing alike. name must outlive the
  // binding. The innermost binding of a name wins.
  void bind(const std::string& name, Object::PtrType value);
  // The number of bindings, to hand to unbind.
  size_t bindings() const { return bindings_.size(); }
  // Drops the bindings made since bindings() gave count.
  void unbind(size_t count);

  // A loop's variable, target (what the name resolved to for writing when the loop began),
  // bound by reference to each member in turn, as if each were copied into target. The first
  // change made through the name, or to the member itself, copies the member into target and
  // the binding ends: the loop then copies members, which the caller learns from rebind.
  // Returns the binding's place for rebind and endloop.
  size_t bindloop(const std::string& name, Object::PtrType target);
  // Binds the next member; false (nothing bound) once the loop copies.
  bool rebind(size_t at, Object::PtrType member);
  // Leaves target holding a copy of the last member bound, and drops the binding and those
  // made after it.
  void endloop(size_t at);

  Symbols& owner;
  Renderer* renderer = nullptr;

 private:
  // Takes off ${...} and renders names with "$"; false when the name does not resolve.
  bool prepare(std::string& name);
  // A subscript as an array index; false when it does not resolve.
  bool index(const std::string& subscript, long long& out);
  // The innermost binding of a top-level name, or null.
  Object::PtrType* bound(std::string_view name);
  Object::PtrType find(const std::string& name, bool change);
  // The entry name of scope for reading, or null; the root's through its bindings. For a
  // change, a loop's binding of the name ends first.
  Object::PtrType entry(Object& scope, std::string_view name, bool change);
  // The slot of name in scope, a hash, added empty when missing; the root's through its
  // bindings, a loop's binding of the name ending first.
  Object::PtrType& slot(Object& scope, const std::string& name);
  // Ends the loop bindings whose member is o, which is about to change.
  void release(const Object* o);

  struct Binding {
    const std::string* name;
    Object::PtrType value;   // null: the name resolves as if unbound
    Object::PtrType target;  // a loop's variable; null for a macro parameter
    bool copying = false;    // a loop whose binding has ended
  };
  // Copies the member into the loop's target; the binding ends.
  static void materialize(Binding& b);

  Object::PtrType root_;
  std::vector<Binding> bindings_;
};

}  // namespace TPT
