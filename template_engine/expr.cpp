// Expressions of parameter lists: the eight levels, the expression functions and @rand's
// generator.
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <sstream>

#include "template_engine/parser_impl.h"

namespace TPT {

namespace {

typedef Token<TokenTypes> TokenType;

// The token an object holds, or null.
const TokenType* tokenof(Object& o) { return o.gettype() == Object::type_token ? &o.token() : nullptr; }

bool istype(Object& o, TokenTypes type) {
  const TokenType* t = tokenof(o);
  return t && t->type == type;
}

// A value's number; anything but a scalar is 0.
uint64_t number(Object& o) {
  return o.gettype() == Object::type_scalar ? static_cast<uint64_t>(str2num(o.scalar())) : 0;
}

// The unsigned result is read back as signed, so a wrapped 0 - 5 prints as -5.
Object scalarof(uint64_t n) { return Object(num2str(static_cast<long long>(n))); }
Object truthof(bool b) { return Object(b ? "1" : "0"); }

}  // namespace

// Each word has a different low bit forced on, so none starts at 0. The xorshift word y needs this
// most, since shifts and xors of 0 would stay 0.
void random32seed(RandomState& r, uint32_t pid, uint32_t seconds) {
  const uint32_t s = (2u * pid) ^ seconds ^ (seconds << 16);
  r.x = s | 1u;
  r.y = s | 2u;
  r.z = s | 4u;
  r.w = s | 8u;
  r.c = 0;
  r.seeded = true;
}

// Advances three small generators and adds their outputs: x is multiplied and incremented, y is
// shifted and xored, and z and w are added with a carry c. The wrap at 32 bits is part of the
// arithmetic.
uint32_t random32next(RandomState& r) {
  r.x = 69069u * r.x + 1u;
  r.y ^= r.y << 13;
  r.y ^= r.y >> 17;
  r.y ^= r.y << 5;
  // Both t and u need the old z, w and c, so they are worked out before z and w move on. The top
  // two bits of t become the next carry, 0 to 3.
  const uint32_t t = (r.z >> 2) + (r.w >> 3) + (r.c >> 1);
  const uint32_t u = r.z + 2u * r.w + r.c;
  r.z = r.w;
  r.w = u;
  r.c = t >> 30;
  return r.x + r.y + r.w;
}

uint32_t Parser_Impl::random32() {
  // Seeding waits for the first number asked for. After that the state only advances, so later
  // calls continue one sequence.
  if (!random.seeded) {
    random32seed(random, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(std::time(nullptr)));
  }
  return random32next(random);
}

// On entry value holds the first token of an expression. On return it holds the result, and the
// returned object is the first token not used. The levels below keep the same contract, each
// handing its unused token up until some level accepts it as an operator.
Object Parser_Impl::parse_level0(Object& value) {
  if (istype(value, token_eof)) {
    recorderror("Unexpected end of file");
    return value;
  }
  return parse_level1(value);
}

// The three logical operators share one precedence and group from the left: 1 || 0 && 0 is (1 ||
// 0) && 0, which gives 0. The right side is parsed and evaluated whatever the left side was, so
// there is no short circuit.
Object Parser_Impl::parse_level1(Object& value) {
  Object next = parse_level2(value);
  for (;;) {
    const TokenType* op = tokenof(next);
    // An array, a hash or an unread token on the left ends the chain, and the operator goes back
    // to the caller unused.
    if (value.gettype() != Object::type_scalar || !op || op->type != token_operator ||
        (op->value != "&&" && op->value != "||" && op->value != "^^"))
      return next;
    // Copied because op points into next, which is overwritten once the right operand is parsed.
    const std::string text = op->value;
    TokenType tok;
    (void)getnextstrict(tok);
    Object right(std::move(tok));
    next = parse_level2(right);
    const bool a = number(value) != 0, b = number(right) != 0;
    value = truthof(text == "&&" ? (a && b) : text == "||" ? (a || b) : (a != b));
  }
}

// Relations also chain from the left on the 1 or 0 of the previous one: 3 > 2 > 1 becomes 1 > 1
// and gives 0.
Object Parser_Impl::parse_level2(Object& value) {
  Object next = parse_level3(value);
  for (;;) {
    const TokenType* op = tokenof(next);
    if (value.gettype() != Object::type_scalar || !op || op->type != token_relop) return next;
    const std::string text = op->value;
    TokenType tok;
    (void)getnextstrict(tok);
    Object right(std::move(tok));
    next = parse_level3(right);
    value = relation(text, value, right);
  }
}

// Compares numbers, not texts, so "01" == "1" holds. The values are made signed first; otherwise
// -1 would compare as a huge positive number.
Object Parser_Impl::relation(const std::string& text, Object& value, Object& right) {
  const long long a = static_cast<long long>(number(value)), b = static_cast<long long>(number(right));
  if (text == "==") return truthof(a == b);
  if (text == "!=") return truthof(a != b);
  if (text == "<") return truthof(a < b);
  if (text == ">") return truthof(a > b);
  if (text == "<=") return truthof(a <= b);
  if (text == ">=") return truthof(a >= b);
  // The lexer also yields a lone = as a relational operator. It matches none of the texts above,
  // so 5 = 7 gives the left number, 5.
  return scalarof(static_cast<uint64_t>(a));
}

// Works from left to right: 7 - 2 - 1 first stores 5 in value, then 4. Operands come from
// parse_level4, so products are complete before they are added.
Object Parser_Impl::parse_level3(Object& value) {
  Object next = parse_level4(value);
  for (;;) {
    const TokenType* op = tokenof(next);
    if (value.gettype() != Object::type_scalar || !op || op->type != token_operator || op->value.empty() ||
        (op->value[0] != '+' && op->value[0] != '-'))
      return next;
    const char o = op->value[0];
    TokenType tok;
    (void)getnextstrict(tok);
    Object right(std::move(tok));
    next = parse_level4(right);
    // Unsigned arithmetic wraps on overflow, where signed arithmetic would be undefined.
    value = scalarof(o == '+' ? number(value) + number(right) : number(value) - number(right));
  }
}

// Groups from the left, so 7 / 2 * 2 is 3 * 2, which gives 6.
Object Parser_Impl::parse_level4(Object& value) {
  Object next = parse_level5(value);
  for (;;) {
    const TokenType* op = tokenof(next);
    if (value.gettype() != Object::type_scalar || !op || op->type != token_operator || op->value.empty() ||
        (op->value[0] != '*' && op->value[0] != '/' && op->value[0] != '%'))
      return next;
    const char o = op->value[0];
    TokenType tok;
    (void)getnextstrict(tok);
    Object right(std::move(tok));
    next = parse_level5(right);
    const uint64_t a = number(value), b = number(right);
    if (o == '*') {
      value = scalarof(a * b);
      continue;
    }
    // Covers / and %. The result becomes 0 and parsing continues, so 5 / 0 + 1 records the error
    // and still gives 1.
    if (b == 0) {
      recorderror("Error: division by zero");
      value = Object("0");
      continue;
    }
    // Division needs signed operands, unlike the product above. It truncates toward zero: -7 / 2
    // is -3 and -7 % 2 is -1.
    const long long sa = static_cast<long long>(a), sb = static_cast<long long>(b);
    // A divisor of -1 is kept away from the signed operators, which overflow for the smallest
    // number even with %. Any remainder by -1 is 0.
    if (sb == -1) {
      // Negation in unsigned arithmetic: the smallest number divided by -1 wraps to itself.
      value = o == '/' ? scalarof(0 - a) : Object("0");
    } else {
      value = scalarof(static_cast<uint64_t>(o == '/' ? sa / sb : sa % sb));
    }
  }
}

// Takes at most one sign, because the operand goes to parse_level6 and not back here. The sign
// binds tighter than the binary operators, so 4 - -3 gives 7. A signed operand is also normalised:
// +"007" becomes 7, while "007" without a sign keeps its text.
Object Parser_Impl::parse_level5(Object& value) {
  const TokenType* op = tokenof(value);
  if (!op || op->type != token_operator || (op->value != "+" && op->value != "-" && op->value != "!"))
    return parse_level6(value);
  const char o = op->value[0];
  TokenType tok;
  (void)getnextstrict(tok);
  Object operand(std::move(tok));
  Object next = parse_level6(operand);
  if (operand.gettype() != Object::type_scalar) {
    // No value: the operand, or the operator when the operand holds no token, takes the place
    // of the token after it, and the parameter list reports it.
    return operand.gettype() == Object::type_token ? operand : value;
  }
  const uint64_t n = number(operand);
  value = o == '+' ? scalarof(n) : o == '-' ? scalarof(0 - n) : truthof(n == 0);
  return next;
}

// parse_level7 leaves an opening parenthesis in value as a token and returns the token after it,
// which starts the inner expression. For (1 + 2) * 3 the inner value becomes 3, after is the
// closing parenthesis, and the returned token is *.
Object Parser_Impl::parse_level6(Object& value) {
  Object next = parse_level7(value);
  if (!istype(value, token_openparen)) return next;
  // A successful enter must be matched by leave on each path, so leave runs before the closing
  // parenthesis is checked.
  if (!enter(false)) {
    // Too deep: the parenthesis stays unread as a value and the list fails on the token after it.
    return next;
  }
  Object inner(next);
  Object after = parse_level0(inner);
  leave(false);
  // The inner result is stored even if the closing parenthesis turns out to be missing.
  value = inner;
  if (!istype(after, token_closeparen)) {
    recorderror("Syntax error, expected )");
    return after;
  }
  TokenType tok;
  (void)getnextstrict(tok);
  return Object(std::move(tok));
}

// Replaces an operand token with its value, then reads one token ahead. Tokens that are no
// operand, such as operators and parentheses, stay in value as tokens, and the callers recognise
// them by that type.
Object Parser_Impl::parse_level7(Object& value) {
  if (value.gettype() == Object::type_token) {
    // Read in place: every case but an unknown token replaces the value only at its end.
    const TokenType& cur = value.token();
    std::string result;
    switch (cur.type) {
      case token_id: {
        const Object::PtrType found = symbols->impl().getobjectforget(cur.value);
        // A name that is not found and a value that charge refuses both read as empty text, which
        // counts as 0 in arithmetic.
        if (found && charge(*found)) {
          value = *found;
        } else {
          value = "";
        }
        break;
      }
      case token_usermacro: {
        std::string text;
        usercall(&text, cur);
        value = text;
        break;
      }
      case token_integer:
      // Safe: the text is copied before the token it lives in is released.
      case token_string: value = cur.value; break;
      default:
        if (exprfunction(cur, result)) value = result;
        break;
    }
  }
  // The look-ahead has to come last, because a function or macro call first reads its own
  // parameter list from the same input.
  TokenType tok;
  (void)getnextstrict(tok);
  return Object(std::move(tok));
}

// False means the token names no expression function; result is then untouched and the token stays
// as it was.
bool Parser_Impl::exprfunction(const TokenType& tok, std::string& result) {
  switch (tok.type) {
    case token_compare: result = parse_compare(); return true;
    case token_empty: result = parse_empty(); return true;
    case token_size: result = parse_size(); return true;
    case token_rand: result = parse_rand(); return true;
    case token_isscalar:
      result = parse_is(Object::type_scalar, "Warning: @isscalar ignoring extra parameters");
      return true;
    case token_isarray:
      result = parse_is(Object::type_array, "Warning: @isarray ignoring extra parameters");
      return true;
    case token_ishash:
      result = parse_is(Object::type_hash, "Warning: @ishash ignoring extra parameters");
      return true;
    default: return false;
  }
}

// Returns the difference of the first bytes that differ: "abc" against "abd" gives 99 - 100 = -1,
// and "ab" against "abc" gives 0 - 99 = -99. A list that cannot be read gives empty text, as in
// the other functions below.
std::string Parser_Impl::parse_compare() {
  Object values;
  if (getparamlist(values)) return std::string();
  auto& list = values.array();
  if (list.size() < 2) {
    recorderror("Error: @compare takes two parameters");
    return list.size() == 1 ? "-1" : "";
  }
  if (list.size() > 2) recorderror("Warning: @compare ignoring extra parameter(s)");
  if (list[0]->gettype() != Object::type_scalar || list[1]->gettype() != Object::type_scalar) {
    recorderror("Error: Expected scalar expression");
    return std::string();
  }
  const std::string& a = list[0]->scalar();
  const std::string& b = list[1]->scalar();
  // As the C comparison of the two texts: the end of the shorter one counts as a 0 byte.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // The loop includes index n, where a text that has ended counts as 0. Without that step a prefix
  // would compare equal to the longer text.
  for (size_t i = 0; i <= n; ++i) {
    const int ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const int cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    if (ca != cb) return num2str(ca - cb);
  }
  return "0";
}

// Tests for empty text, not for zero, so the text 0 is not empty. An undefined name has already
// become empty text and gives 1.
std::string Parser_Impl::parse_empty() {
  Object values;
  if (getparamlist(values)) return std::string();
  auto& list = values.array();
  if (list.empty()) return "1";
  if (list.size() > 1) recorderror("Warning: @empty takes one argument");
  if (list[0]->gettype() != Object::type_scalar) {
    recorderror("Error: Expected scalar expression");
    return std::string();
  }
  return list[0]->scalar().empty() ? "1" : "0";
}

// Adds up the sizes of the parameters without descending into members. A hash entry counts twice,
// for key and value: an array of 3 and a hash of 2 entries give 3 + 4 = 7.
std::string Parser_Impl::parse_size() {
  Object values;
  if (getparamlist(values)) return std::string();
  uint64_t total = 0;
  for (const auto& v : values.array()) {
    switch (v->gettype()) {
      case Object::type_scalar: total += v->scalar().empty() ? 0 : 1; break;
      case Object::type_array: total += v->array().size(); break;
      case Object::type_hash: total += 2 * v->hash().size(); break;
      default: break;
    }
  }
  return num2str(static_cast<long long>(total));
}

// Only the first parameter is tested, and an empty list gives 0 for each kind.
std::string Parser_Impl::parse_is(Object::obj_types kind, const char* warning) {
  Object values;
  if (getparamlist(values)) return std::string();
  auto& list = values.array();
  if (list.empty()) return "0";
  if (list.size() > 1) recorderror(warning);
  return list[0]->gettype() == kind ? "1" : "0";
}

// The result lies from 0 to one less than the bound's magnitude: 6 and -6 both give 0 to 5.
// Without a parameter, or after the error for a non-scalar one, the default bound applies.
std::string Parser_Impl::parse_rand() {
  Object values;
  if (getparamlist(values)) return std::string();
  auto& list = values.array();
  long long bound = 4294967295LL;
  if (!list.empty()) {
    if (list.size() > 1) recorderror("Warning: @rand takes zero or one arguments");
    if (list[0]->gettype() == Object::type_scalar) {
      bound = str2num(list[0]->scalar());
    } else {
      recorderror("Error: Expected scalar expression");
    }
  }
  // The remainder below would divide by zero. Empty text ends up here too, since it converts to 0.
  if (bound == 0) {
    recorderror("Error: @rand bound is 0");
    return "0";
  }
  // Negated as unsigned, because the smallest signed number has no positive counterpart.
  const uint64_t magnitude = bound < 0 ? 0 - static_cast<uint64_t>(bound) : static_cast<uint64_t>(bound);
  return num2str(static_cast<long long>(random32() % magnitude));
}

}  // namespace TPT
