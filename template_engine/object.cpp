#include "template_engine/object.h"

#include <unordered_set>

namespace TPT {

namespace {

// Whether a member is a container that would be freed with the value now holding it: only such
// a member can start a chain, so only it goes onto the pending list. Any other member is released
// in place; its own destructor does not recurse.
bool chains(const Object::PtrType& member) {
  if (member.use_count() != 1) return false;
  const Object::obj_types t = member->gettype();
  return t == Object::type_array || t == Object::type_hash;
}

// Moves the members of a container value that could start a chain onto the pending list and
// releases the others.
template <typename V>
void takemembers(V& value, std::vector<Object::PtrType>& pending) {
  if (auto* a = std::get_if<Object::ArrayType>(&value)) {
    for (auto& member : *a) {
      if (chains(member)) pending.push_back(std::move(member));
      member.reset();
    }
    a->clear();
  } else if (auto* h = std::get_if<Object::HashType>(&value)) {
    for (auto& entry : *h) {
      if (chains(entry.second)) pending.push_back(std::move(entry.second));
      entry.second.reset();
    }
    h->clear();
  }
}

// The objects a cycle check has still to look into, last in first out: a few inline, the rest
// in a vector.
class PendingStack {
 public:
  bool empty() const { return count_ == 0 && more_.empty(); }
  void push(const Object* o) {
    if (more_.empty() && count_ < kInline) {
      inline_[count_++] = o;
    } else {
      more_.push_back(o);
    }
  }
  const Object* pop() {
    if (more_.empty()) return inline_[--count_];
    const Object* o = more_.back();
    more_.pop_back();
    return o;
  }

 private:
  static constexpr size_t kInline = 16;
  const Object* inline_[kInline];
  size_t count_ = 0;
  std::vector<const Object*> more_;
};

// The objects a cycle check has met: a few inline, the rest in a set.
class SeenSet {
 public:
  // True when o was not met before.
  bool insert(const Object* o) {
    for (size_t i = 0; i < count_; ++i) {
      if (inline_[i] == o) return false;
    }
    if (!more_.empty() && more_.count(o)) return false;
    if (count_ < kInline) {
      inline_[count_++] = o;
    } else {
      more_.insert(o);
    }
    return true;
  }

 private:
  static constexpr size_t kInline = 16;
  const Object* inline_[kInline];
  size_t count_ = 0;
  std::unordered_set<const Object*> more_;
};

}  // namespace

Object::Object(obj_types t) : value_(emptyof(t)) {}
Object::Object(const Object& other) : value_(copyof(other)) {}
Object::Object(const std::string& text) : value_(text) {}
Object::Object(const char* text) : value_(std::string(text ? text : "")) {}
Object::Object(const ArrayType& members) : value_(members) {}
Object::Object(const HashType& members) : value_(members) {}
Object::Object(const TokenType& token) : value_(token) {}
Object::Object(TokenType&& token) : value_(std::move(token)) {}

Object::Object(Object&& other) noexcept : value_(std::move(other.value_)) {
  other.value_ = std::monostate();
}

Object::Object(const std::vector<std::string>& texts) : value_(ArrayType()) {
  *this = texts;
}

Object::Object(const std::map<std::string, std::string>& texts) : value_(HashType()) {
  *this = texts;
}

Object::~Object() {
  // Only containers need the loop that frees deep chains.
  if (std::holds_alternative<ArrayType>(value_) || std::holds_alternative<HashType>(value_)) replace(Value());
}

void Object::replace(Value&& value) {
  if (!std::holds_alternative<ArrayType>(value_) && !std::holds_alternative<HashType>(value_)) {
    value_ = std::move(value);
    return;
  }
  Value old = std::move(value_);
  value_ = std::move(value);
  // A member whose last holder is this value is emptied before it is destroyed, so a deep chain
  // is freed by this loop instead of by nested destructors.
  std::vector<PtrType> pending;
  takemembers(old, pending);
  while (!pending.empty()) {
    PtrType member = std::move(pending.back());
    pending.pop_back();
    // Another pending value may have let go of it meanwhile: checked again.
    if (member.use_count() == 1) takemembers(member->value_, pending);
  }
}

Object::Value Object::copyof(const Object& other) { return other.value_; }

Object::Value Object::emptyof(obj_types t) {
  switch (t) {
    case type_notype: return Value();
    case type_scalar: return Value(std::string());
    case type_array: return Value(ArrayType());
    case type_hash: return Value(HashType());
    case type_token: return Value(TokenType());
  }
  throw tptexception("Invalid object type");
}

Object& Object::operator=(const std::string& text) {
  if (auto* s = std::get_if<std::string>(&value_)) {
    *s = text;
  } else {
    replace(Value(text));
  }
  return *this;
}

Object& Object::operator=(const char* text) { return *this = std::string(text ? text : ""); }

Object& Object::operator=(const ArrayType& members) {
  auto* a = std::get_if<ArrayType>(&value_);
  if (a && a == &members) return *this;
  replace(Value(members));
  return *this;
}

Object& Object::operator=(const HashType& members) {
  auto* h = std::get_if<HashType>(&value_);
  if (h && h == &members) return *this;
  replace(Value(members));
  return *this;
}

Object& Object::operator=(const TokenType& token) {
  if (auto* t = std::get_if<TokenType>(&value_)) {
    if (t != &token) *t = token;
  } else {
    replace(Value(token));
  }
  return *this;
}

Object& Object::operator=(const std::vector<std::string>& texts) {
  ArrayType members;
  members.reserve(texts.size());
  for (const auto& text : texts) members.push_back(std::make_shared<Object>(text));
  replace(Value(std::move(members)));
  return *this;
}

Object& Object::operator=(const std::map<std::string, std::string>& texts) {
  HashType members;
  for (const auto& entry : texts) members.emplace(entry.first, std::make_shared<Object>(entry.second));
  replace(Value(std::move(members)));
  return *this;
}

Object& Object::operator=(Object&& other) {
  if (&other == this) return *this;
  // Taken first: other may be a member of this object's old value.
  Value taken = std::move(other.value_);
  other.value_ = std::monostate();
  replace(std::move(taken));
  return *this;
}

Object& Object::operator=(const Object& other) {
  // Copy first: other may be a member of this object's old value.
  Value copy = copyof(other);
  replace(std::move(copy));
  return *this;
}

Object& Object::operator=(obj_types t) {
  settype(t);
  return *this;
}

void Object::settype(obj_types t) {
  if (static_cast<unsigned>(t) > type_token) {
    replace(Value());
    throw tptexception("Invalid object type");
  }
  replace(emptyof(t));
}

std::string& Object::scalar() {
  if (!std::holds_alternative<std::string>(value_)) replace(Value(std::string()));
  return std::get<std::string>(value_);
}

Object::ArrayType& Object::array() {
  if (!std::holds_alternative<ArrayType>(value_)) replace(Value(ArrayType()));
  return std::get<ArrayType>(value_);
}

Object::HashType& Object::hash() {
  if (!std::holds_alternative<HashType>(value_)) replace(Value(HashType()));
  return std::get<HashType>(value_);
}

Object::TokenType& Object::token() {
  auto* t = std::get_if<TokenType>(&value_);
  if (!t) throw tptexception("Object is not a token");
  return *t;
}

Object& Object::operator[](unsigned int i) {
  ArrayType& a = array();
  while (a.size() <= i) a.push_back(std::make_shared<Object>());
  return *a[i];
}

Object& Object::operator[](const std::string& name) {
  PtrType& member = hash()[name];
  if (!member) member = std::make_shared<Object>();
  return *member;
}

Object& Object::operator[](const char* name) { return (*this)[std::string(name ? name : "")]; }

bool Object::exists(const std::string& name) const {
  const auto* h = std::get_if<HashType>(&value_);
  return h && h->count(name) != 0;
}

void Object::deallocate() { replace(Value()); }

bool Object::wouldcycle(const Object& target, const Object& source, unsigned long long* budget) {
  PendingStack pending;
  SeenSet seen;
  bool spent = false;
  auto push = [&](const Object& container) {
    auto visit = [&](const PtrType& m) {
      if (budget) {
        if (*budget == 0) {
          spent = true;
          return;
        }
        --*budget;
      }
      if (m && seen.insert(m.get())) pending.push(m.get());
    };
    if (const auto* a = std::get_if<ArrayType>(&container.value_)) {
      for (const auto& m : *a) visit(m);
    } else if (const auto* h = std::get_if<HashType>(&container.value_)) {
      for (const auto& e : *h) visit(e.second);
    }
  };
  push(source);
  while (!pending.empty() && !spent) {
    const Object* o = pending.pop();
    if (o == &target) return true;
    push(*o);
  }
  return spent;
}

}  // namespace TPT
