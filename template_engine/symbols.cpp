/*
 * Resolves variable paths against a tree of shared Objects and carries out a template's reads and
 * writes on what they lead to. Calls go through find or getobjectforset, which render any "$" in
 * the name, then walk it part by part from the root; the caller works in place on the Object
 * handed back. At the root, temporary bindings are consulted before the hash. A loop binding
 * shares its member until a change is coming, and release must run before that change so that the
 * loop's target receives the old contents. Rendering is handed this same table, so a lookup can
 * itself alter it.
 */
#include "template_engine/symbols.h"

#include <climits>
#include <cstdio>

#include "template_engine/symbols_impl.h"

namespace TPT {

namespace {

typedef Object::PtrType PtrType;

const char* const kBuiltins[][2] = {
    {"template_version", "1.31"},
    {"template_library", "LibTPT"},
    {"template_fullname", "LibTPT Template Processor Version 1.31"},
    {"template_author", "The trelk developers"},
    {"template_copyright", "Copyright (c) The trelk developers. All rights reserved."},
    {"template_license",
     "This template processor is part of the trelk engine.\n"
     "It may be used, copied and changed only under the terms of the trelk licence\n"
     "that came with the engine."},
    {"VERSION", "1.31"},
    {"PML", "LibTPT Template Processor Version 1.31"},
};

// An empty text passes too, so the subscript in "list[]" counts as digits and readdecimal turns it
// into 0.
bool alldigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The position of the "]" that closes the "[" at open, or npos.
size_t matching(const std::string& name, size_t open) {
  // Counting depth lets a subscript hold subscripts of its own: in "a[b[1]]" with open at 1, depth
  // goes 1, 2, 1, 0 and the result is 6, not the inner "]" at 5.
  unsigned depth = 0;
  for (size_t i = open; i < name.size(); ++i) {
    if (name[i] == '[') {
      ++depth;
    } else if (name[i] == ']' && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

}  // namespace

void Symbols_Impl::bind(const std::string& name, PtrType value) {
  bindings_.push_back(Binding{&name, std::move(value), nullptr});
}

void Symbols_Impl::unbind(size_t count) {
  if (count < bindings_.size()) bindings_.resize(count);
}

size_t Symbols_Impl::bindloop(const std::string& name, PtrType target) {
  // The value starts out null, so until the first rebind the name still resolves to an outer
  // binding or the root's entry.
  bindings_.push_back(Binding{&name, nullptr, std::move(target)});
  return bindings_.size() - 1;
}

bool Symbols_Impl::rebind(size_t at, PtrType member) {
  Binding& b = bindings_[at];
  if (b.copying) return false;
  b.value = std::move(member);
  return true;
}

void Symbols_Impl::endloop(size_t at) {
  if (at >= bindings_.size()) return;
  Binding& b = bindings_[at];
  // A loop still bound by reference has not written its target yet, so the last member is copied
  // now. If no member was ever bound, value is null and the target keeps what it had.
  if (!b.copying && b.value) materialize(b);
  unbind(at);
}

void Symbols_Impl::materialize(Binding& b) {
  // The copy comes before value is dropped, since value may be the last owner of the member.
  // Nothing needs copying when the member is the target itself. With value null, bound passes over
  // this binding from here on.
  if (b.value != b.target) *b.target = *b.value;
  b.value = nullptr;
  b.copying = true;
}

// Tests target so that macro parameters, which have none, stay bound. o must not be null, because
// an ended loop binding holds a null value and would match it. Several nested loops may share one
// member, so the search goes on after a match.
void Symbols_Impl::release(const Object* o) {
  for (Binding& b : bindings_) {
    if (b.target && b.value.get() == o) materialize(b);
  }
}

// Searches from the newest binding back. The pointer leads into bindings_, so it must not be kept
// across a bind or bindloop, which can move the vector's storage.
PtrType* Symbols_Impl::bound(std::string_view name) {
  for (size_t i = bindings_.size(); i-- > 0;) {
    Binding& b = bindings_[i];
    if (b.value && *b.name == name) return &b.value;
  }
  return nullptr;
}

PtrType Symbols_Impl::entry(Object& scope, std::string_view name, bool change) {
  if (&scope == root_.get() && !bindings_.empty()) {
    if (PtrType* b = bound(name)) {
      if (!change) return *b;
      release(b->get());
      // The release may have ended the very binding b points at, so the name is looked up again. A
      // macro parameter is found once more; an ended loop binding gives way to an outer one or to
      // the hash below.
      if ((b = bound(name))) return *b;
    }
  }
  if (scope.gettype() != Object::type_hash) return nullptr;
  const auto& h = scope.hash();
  const auto it = h.find(name);
  return it == h.end() ? nullptr : it->second;
}

PtrType& Symbols_Impl::slot(Object& scope, const std::string& name) {
  if (&scope == root_.get() && !bindings_.empty()) {
    if (PtrType* b = bound(name)) {
      release(b->get());
      if ((b = bound(name))) return *b;
    }
  }
  // The subscript operator adds a null pointer for a missing name; getobjectforset fills it before
  // returning.
  return scope.hash()[name];
}

long long readdecimal(const std::string& text) {
  constexpr long long kLimit = LLONG_MAX / 10;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Below kLimit, the largest result is (kLimit - 1) * 10 + 9, which still fits. Once value
    // reaches kLimit, further digits are skipped rather than wrapped around. The value is never
    // negative here, so the negation at the end cannot overflow either. " -12x" gives -12, and a
    // text without digits gives 0.
    if (value < kLimit) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

Symbols_Impl::Symbols_Impl(Symbols& table, bool builtins)
    : owner(table), root_(std::make_shared<Object>(Object::type_hash)) {
  if (!builtins) return;
  for (const auto& b : kBuiltins) root_->hash()[b[0]] = std::make_shared<Object>(b[1]);
}

bool Symbols_Impl::prepare(std::string& name) {
  unsigned renders = 0;
  for (;;) {
    if (!name.empty() && name[0] == '$') {
      // Two characters come off the front and one off the end, so "${list[${i}]}" becomes
      // "list[${i}]"; with i at 2, the next round renders that to "list[2]". Fewer than three
      // characters leave nothing to take off.
      if (name.size() < 3) return false;
      name = name.substr(2, name.size() - 3);
      continue;
    }
    if (name.find('$') == std::string::npos) return true;
    // Only renders are counted, because taking off the wrapping shortens the name and so ends by
    // itself, while a rendered text could bring back a "$" forever.
    if (++renders > kMaxNameRenders) return false;
    std::string rendered;
    if ((renderer ? *renderer : defaultrenderer()).render(name, owner, rendered)) return false;
    name = std::move(rendered);
  }
}

bool Symbols_Impl::index(const std::string& subscript, long long& out) {
  // Plain digits skip the renderer, which keeps the common subscript cheap. Everything else, "-1"
  // included, is evaluated as an expression; its result is read up to the first character that is
  // no digit, and a negative one is refused.
  if (alldigits(subscript)) {
    out = readdecimal(subscript);
    return true;
  }
  std::string rendered;
  if ((renderer ? *renderer : defaultrenderer()).render("@eval(" + subscript + ")", owner, rendered)) return false;
  out = readdecimal(rendered);
  return out >= 0;
}

PtrType Symbols_Impl::find(const std::string& fullname, bool change) {
  // Most names have nothing to render and are walked as they stand.
  std::string rendered;
  const bool plain = fullname.find('$') == std::string::npos;
  if (!plain) {
    rendered = fullname;
    if (!prepare(rendered)) return nullptr;
  }
  const std::string& name = plain ? fullname : rendered;
  // The walk below would take this dot for a separator between two empty parts, so the entry named
  // "." is looked up directly.
  if (name == ".") {
    PtrType found = entry(*root_, name, change);
    if (change && found) release(found.get());
    return found;
  }
  // Held as an owning pointer, not a reference: rendering a subscript may replace entries in the
  // table, and the object being walked has to outlive that.
  PtrType scope = root_;
  size_t pos = 0;
  for (;;) {
    const size_t stop = name.find_first_of(".[", pos);
    // The parts are looked up where they stand in the name, without a copy.
    const std::string_view part =
        std::string_view(name).substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
    if (stop == std::string::npos) {
      if (part.empty()) return nullptr;
      PtrType found = entry(*scope, part, change);
      if (change && found) release(found.get());
      return found;
    }
    if (name[stop] == '.') {
      if (part.empty()) return nullptr;
      // Steps on the way are only read, even for a change, so a loop's binding on them stays;
      // release is called for the object handed back.
      PtrType next = entry(*scope, part, false);
      if (!next || next->gettype() != Object::type_hash) return nullptr;
      scope = next;
      pos = stop + 1;
      continue;
    }
    const size_t close = matching(name, stop);
    if (close == std::string::npos) return nullptr;
    long long i = 0;
    if (!index(name.substr(stop + 1, close - stop - 1), i)) return nullptr;
    // Looked up after the subscript is evaluated, so it sees any change the rendering made. The
    // part is empty when one subscript follows another, as in "a[1][2]", and scope is then already
    // the member to index.
    PtrType list = part.empty() ? scope : entry(*scope, part, false);
    if (!list || list->gettype() != Object::type_array) return nullptr;
    const auto& members = list->array();
    if (static_cast<unsigned long long>(i) >= members.size()) return nullptr;
    PtrType member = members[static_cast<size_t>(i)];
    if (!member) return nullptr;
    pos = close + 1;
    if (pos == name.size()) {
      if (change) release(member.get());
      return member;
    }
    // In "list[2].name" the subscript closes at 6, pos is 7 on the dot, and the next round starts
    // at 8 with "name". A name such as "list[2]x" does not resolve.
    if (name[pos] == '.') {
      ++pos;
    } else if (name[pos] != '[') {
      return nullptr;
    }
    scope = member;
  }
}

PtrType Symbols_Impl::getobjectforset(const std::string& fullname) {
  std::string name = fullname;
  if (!prepare(name)) return nullptr;
  if (name == ".") {
    if (root_->gettype() != Object::type_hash) return nullptr;
    PtrType& dot = slot(*root_, name);
    if (!dot) dot = std::make_shared<Object>("");
    release(dot.get());
    return dot;
  }
  PtrType scope = root_;
  size_t pos = 0;
  for (;;) {
    // Whatever the walk goes through may change, and what it returns will.
    release(scope.get());
    const size_t stop = name.find_first_of(".[", pos);
    const std::string part = name.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
    if (stop == std::string::npos) {
      if (part.empty() || scope->gettype() != Object::type_hash) return nullptr;
      PtrType& last = slot(*scope, part);
      // A missing last entry becomes an empty text, so the caller has an Object to assign to or to
      // turn into an array.
      if (!last) last = std::make_shared<Object>("");
      release(last.get());
      return last;
    }
    if (name[stop] == '.') {
      if (part.empty()) return nullptr;
      PtrType& step = slot(*scope, part);
      // Only a missing entry is made a hash here. If "a" holds a text, writing "a.b" ends in null
      // at the last part, whereas a subscript replaces whatever is no array.
      if (!step) step = std::make_shared<Object>(Object::type_hash);
      scope = step;
      pos = stop + 1;
      continue;
    }
    const size_t close = matching(name, stop);
    if (close == std::string::npos) return nullptr;
    long long i = 0;
    // The upper bound limits what one subscript can make the array grow to. This runs before slot
    // is called, as rendering could otherwise invalidate the reference slot returns.
    if (!index(name.substr(stop + 1, close - stop - 1), i) || i < 0 || i > kMaxIndex) return nullptr;
    PtrType list;
    if (part.empty()) {
      if (scope->gettype() != Object::type_array) return nullptr;
      list = scope;
    } else {
      PtrType& held = slot(*scope, part);
      // The slot gets a new Object instead of the old one being converted, so others that share
      // the old value keep it.
      if (!held || held->gettype() != Object::type_array) held = std::make_shared<Object>(Object::type_array);
      list = held;
    }
    release(list.get());
    auto& members = list->array();
    const size_t at = static_cast<size_t>(i);
    bool created = false;
    // Writing "a[3]" to an array of one member adds places 1 to 3. Places 1 and 2 keep their
    // default Objects; place 3 is marked as created and becomes an empty text if the name ends
    // there.
    if (members.size() <= at) {
      while (members.size() <= at) members.push_back(std::make_shared<Object>());
      created = true;
    }
    PtrType& member = members[at];
    if (!member) {
      member = std::make_shared<Object>();
      created = true;
    }
    pos = close + 1;
    if (pos == name.size()) {
      if (created) member = std::make_shared<Object>("");
      release(member.get());
      return member;
    }
    if (name[pos] == '[') {
      // The next round has an empty part and accepts nothing but an array as scope, so the member
      // must become one now.
      if (member->gettype() != Object::type_array) member = std::make_shared<Object>(Object::type_array);
    } else if (name[pos] == '.') {
      if (member->gettype() != Object::type_hash) member = std::make_shared<Object>(Object::type_hash);
      ++pos;
    } else {
      return nullptr;
    }
    scope = member;
  }
}

Symbols::Symbols(bool builtins) : impl_(std::make_unique<Symbols_Impl>(*this, builtins)) {}

// Starts without the built-in entries, since copy brings over whichever ones other has.
Symbols::Symbols(const Symbols& other) : impl_(std::make_unique<Symbols_Impl>(*this, false)) { copy(other); }

// Assigns into the existing root Object, so bindings and the renderer are left as they were.
Symbols& Symbols::operator=(const Symbols& other) {
  impl_->root() = other.impl_->root();
  return *this;
}

Symbols::~Symbols() = default;

// Only the pointers are copied: a later change made in place to a value is seen through both
// tables. The kind is checked first, so a table with a non-hash root throws even when copied onto
// itself.
void Symbols::copy(const Symbols& other) {
  Object& from = other.impl_->root();
  if (from.gettype() != Object::type_hash) throw tptexception("Tried to copy non-hash symbols table");
  if (&other == this) return;
  auto& to = impl_->root().hash();
  for (const auto& e : from.hash()) to[e.first] = e.second;
}

bool Symbols::get(const std::string& name, std::string& out) const {
  // Resolved before out is cleared, so name and out may be the same string.
  const PtrType o = impl_->getobjectforget(name);
  out.clear();
  if (!o) return true;
  switch (o->gettype()) {
    case Object::type_scalar: out = o->scalar(); return false;
    case Object::type_array: out = "[ARRAY]"; return false;
    case Object::type_hash: out = "[HASH]"; return false;
    case Object::type_notype: out = "[ERROR]"; return false;
    case Object::type_token: return true;
  }
  return true;
}

bool Symbols::get(const std::string& name, std::vector<std::string>& out) const {
  out.clear();
  const PtrType o = impl_->getobjectforget(name);
  if (!o) return true;
  switch (o->gettype()) {
    case Object::type_scalar:
      out.push_back(o->scalar());
      return false;
    case Object::type_array:
      for (const auto& m : o->array()) {
        // Members that are null or no scalar are skipped, so out can be shorter than size reports,
        // or empty on success.
        if (m && m->gettype() == Object::type_scalar) out.push_back(m->scalar());
      }
      return false;
    case Object::type_hash:
      out.push_back("[HASH]");
      return false;
    default:
      return true;
  }
}

namespace {

// Writes into the Object the name leads to instead of replacing the pointer, so every holder of
// that Object sees the new value.
template <typename V>
bool assign(Symbols_Impl& impl, const std::string& name, const V& value) {
  const PtrType target = impl.getobjectforset(name);
  if (!target) return true;
  *target = value;
  return false;
}

template <typename V>
bool append(Symbols_Impl& impl, const std::string& name, const V& value) {
  const PtrType target = impl.getobjectforset(name);
  if (!target) return true;
  target->array().push_back(std::make_shared<Object>(value));
  return false;
}

}  // namespace

bool Symbols::set(const std::string& name, const std::string& text) { return assign(*impl_, name, text); }
bool Symbols::set(const std::string& name, const char* text) { return assign(*impl_, name, std::string(text ? text : "")); }

bool Symbols::set(const std::string& name, int number) {
  // The longest 32-bit number, "-2147483648", takes 12 characters with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", number);
  return assign(*impl_, name, std::string(text));
}

bool Symbols::set(const std::string& name, const std::vector<std::string>& texts) { return assign(*impl_, name, texts); }

bool Symbols::set(const std::string& name, const std::map<std::string, std::string>& texts) {
  return assign(*impl_, name, texts);
}

bool Symbols::set(const std::string& name, Object& value) {
  const PtrType target = impl_->getobjectforset(name);
  // Checked before the assignment, because shared pointers that form a cycle would never be freed.
  if (!target || Object::wouldcycle(*target, value)) return true;
  *target = value;
  return false;
}

bool Symbols::push(const std::string& name, const std::string& text) { return append(*impl_, name, text); }
bool Symbols::push(const std::string& name, const char* text) { return append(*impl_, name, std::string(text ? text : "")); }
bool Symbols::push(const std::string& name, const std::vector<std::string>& texts) { return append(*impl_, name, texts); }

bool Symbols::push(const std::string& name, const std::map<std::string, std::string>& texts) {
  return append(*impl_, name, texts);
}

bool Symbols::push(const std::string& name, Object& value) {
  const PtrType target = impl_->getobjectforset(name);
  if (!target || Object::wouldcycle(*target, value)) return true;
  // Copied before the target turns into an array: value may be the target itself.
  auto member = std::make_shared<Object>(value);
  target->array().push_back(std::move(member));
  return false;
}

bool Symbols::exists(const std::string& name) const { return impl_->getobjectforget(name) != nullptr; }

bool Symbols::empty(const std::string& name) const {
  const PtrType o = impl_->getobjectforget(name);
  if (!o) return false;
  switch (o->gettype()) {
    case Object::type_scalar: return o->scalar().empty();
    case Object::type_array: return o->array().empty();
    case Object::type_hash: return o->hash().empty();
    default: return true;
  }
}

bool Symbols::iskind(const std::string& name, int kind) const {
  const PtrType o = impl_->getobjectforget(name);
  return o && o->gettype() == kind;
}

bool Symbols::isscalar(const std::string& name) const { return iskind(name, Object::type_scalar); }
bool Symbols::isarray(const std::string& name) const { return iskind(name, Object::type_array); }
bool Symbols::ishash(const std::string& name) const { return iskind(name, Object::type_hash); }

unsigned int Symbols::size(const std::string& name) const {
  const PtrType o = impl_->getobjectforget(name);
  if (!o || o->gettype() != Object::type_array) return 0;
  const size_t n = o->array().size();
  // Clamped, since a plain cast would wrap a larger count around to a small one.
  return n > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(n);
}

// Goes through set, so a missing name is created, and an array or hash there becomes an empty
// text; exists is true afterwards.
bool Symbols::unset(const std::string& name) { return set(name, std::string()); }

// Null is allowed and hands names and subscripts back to defaultrenderer.
void Symbols::setrenderer(Renderer* renderer) { impl_->renderer = renderer; }
Renderer* Symbols::getrenderer() const { return impl_->renderer; }

}  // namespace TPT
