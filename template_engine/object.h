#pragma once
// TPT::Object, the one value type of the template engine: none, a scalar text, an array or a
// hash of shared members, or a copy of a lexer token.
//
// Containers hold their members through shared pointers, so one member can sit in several
// containers and a copy of a container shares its members (the copy rule is one level deep).
// The access operations never fail on a wrong kind: they convert, dropping the old value.
// Destroying a value never recurses, however deeply containers nest.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "template_engine/token.h"

namespace TPT {

// Thrown only for programming errors; template errors are collected by the processor.
class tptexception : public std::runtime_error {
 public:
  explicit tptexception(const std::string& message) : std::runtime_error(message) {}
};

class Object {
 public:
  enum obj_types { type_notype = 0, type_scalar = 1, type_array = 2, type_hash = 3, type_token = 4 };

  typedef std::shared_ptr<Object> PtrType;
  typedef std::vector<PtrType> ArrayType;
  // Ordered as std::string orders; looked up by any text without a copy.
  typedef std::map<std::string, PtrType, std::less<>> HashType;
  typedef Token<TokenTypes> TokenType;

  // An empty value of kind t; a kind of 5 or more throws "Invalid object type".
  Object(obj_types t = type_notype);
  Object(const Object& other);  // one-level copy
  // Takes other's value; other becomes kind none.
  Object(Object&& other) noexcept;
  Object(const std::string& text);
  Object(const char* text);  // null is the empty text
  Object(const ArrayType& members);  // shares the members
  Object(const HashType& members);   // shares the members
  Object(const TokenType& token);
  Object(TokenType&& token);
  Object(const std::vector<std::string>& texts);        // new scalars
  Object(const std::map<std::string, std::string>& texts);  // new scalars
  ~Object();

  Object& operator=(const std::string& text);
  Object& operator=(const char* text);
  Object& operator=(const ArrayType& members);
  Object& operator=(const HashType& members);
  Object& operator=(const TokenType& token);
  Object& operator=(const std::vector<std::string>& texts);
  Object& operator=(const std::map<std::string, std::string>& texts);
  Object& operator=(const Object& other);  // one-level copy; safe when other lives inside this
  // Takes other's value, other becoming kind none; safe when other lives inside this.
  Object& operator=(Object&& other);
  Object& operator=(obj_types t);
  void settype(obj_types t);

  obj_types gettype() const { return static_cast<obj_types>(value_.index()); }

  // Each converts an object of another kind to an empty value of its kind first.
  std::string& scalar();
  ArrayType& array();
  HashType& hash();
  TokenType& token();  // throws "Object is not a token" for other kinds

  // Member i, growing the array with objects of kind none as needed.
  Object& operator[](unsigned int i);
  // Member name, added as an object of kind none when missing.
  Object& operator[](const std::string& name);
  Object& operator[](const char* name);

  // True only for a hash that holds name.
  bool exists(const std::string& name) const;

  // Frees the value; the object becomes kind none.
  void deallocate();

  // True when making target a one-level copy of source would let target reach itself:
  // target is reachable from one of source's members. With a budget, every member looked at
  // takes one from it, and true is also the answer once it is spent.
  static bool wouldcycle(const Object& target, const Object& source, unsigned long long* budget = nullptr);

 private:
  typedef std::variant<std::monostate, std::string, ArrayType, HashType, TokenType> Value;

  // Replaces the value; the old one is released without recursion.
  void replace(Value&& value);
  static Value copyof(const Object& other);
  static Value emptyof(obj_types t);

  Value value_;
};

}  // namespace TPT
