// The built-in functions of templates and the number conversions they and expressions use.
#include <climits>
#include <cstdint>
#include <string>

#include "template_engine/parser_impl.h"

namespace TPT {

namespace {

// One call may write at most this much: @repeat, @lpad and @rpad with huge counts refuse
// instead of exhausting memory.
constexpr unsigned long long kMaxFunctionOutput = 16ull << 20;

// The pointer is tested first, so a null list entry counts as not scalar.
bool isscalarparam(const Object::PtrType& p) { return p && p->gettype() == Object::type_scalar; }

// atoi's reading, saturated at the int range.
int readint(const std::string& text) {
  const long long value = readdecimal(text);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// Adds the scalar parameters and the scalar members of array parameters; false when some
// parameter is neither.
bool addnumbers(Object& params, uint64_t& total, long long& count) {
  bool allread = true;
  for (const auto& p : params.array()) {
    // A null entry is skipped without making the result false, unlike a hash.
    if (!p) continue;
    if (p->gettype() == Object::type_scalar) {
      total += static_cast<uint64_t>(str2num(p->scalar()));
      ++count;
    } else if (p->gettype() == Object::type_array) {
      for (const auto& m : p->array()) {
        // Members that are arrays or hashes are left out without a failure; only one level is
        // read.
        if (!isscalarparam(m)) continue;
        total += static_cast<uint64_t>(str2num(m->scalar()));
        ++count;
      }
    } else {
      allread = false;
    }
  }
  return allread;
}

// Returns true when the parameters do not fit, as the functions below do. Output may have been
// written by then: with a hash in the list, the sum of the rest is still printed.
bool func_sum(std::ostream& os, Object& params) {
  uint64_t total = 0;
  long long count = 0;
  const bool allread = addnumbers(params, total, count);
  os << num2str(static_cast<long long>(total));
  return !allread;
}

bool func_avg(std::ostream& os, Object& params) {
  uint64_t total = 0;
  long long count = 0;
  (void)addnumbers(params, total, count);
  // Avoids dividing by zero; an empty list prints 0. The division truncates, so 1 and 2 average to
  // 1.
  if (count == 0) count = 1;
  os << num2str(static_cast<long long>(total) / count);
  return false;
}

bool func_length(std::ostream& os, Object& params) {
  auto& p = params.array();
  if (p.size() != 1 || !isscalarparam(p[0])) {
    os << "0";
    return true;
  }
  os << p[0]->scalar().size();
  return false;
}

// Positions count bytes from 0: template, 2, 3 gives mpl. A missing or negative length means the
// rest of the text, and a start equal to the size gives empty text. With more than three
// parameters the output is still written, but the call returns true.
bool func_substr(std::ostream& os, Object& params) {
  auto& p = params.array();
  if (p.size() < 2 || !isscalarparam(p[0]) || !isscalarparam(p[1]) || (p.size() > 2 && !isscalarparam(p[2])))
    return true;
  const std::string& text = p[0]->scalar();
  const int start = readint(p[1]->scalar());
  size_t length = std::string::npos;
  if (p.size() > 2) {
    const int n = readint(p[2]->scalar());
    if (n >= 0) length = static_cast<size_t>(n);
  }
  // A start outside the text throws std::out_of_range, which the processor reports.
  os << text.substr(start < 0 ? std::string::npos : static_cast<size_t>(start), length);
  return p.size() > 3;
}

// Shifts the 26 letters from From to the range at To and leaves other bytes alone, so accented
// letters do not change. For uc, c becomes 'c' - 'a' + 'A', which is C.
template <char From, char To>
bool changecase(std::ostream& os, Object& params) {
  auto& p = params.array();
  if (p.empty() || !isscalarparam(p[0])) return true;
  std::string text = p[0]->scalar();
  for (char& c : text) {
    if (c >= From && c <= From + 25) c = static_cast<char>(c - From + To);
  }
  os << text;
  return p.size() > 1;
}

bool func_uc(std::ostream& os, Object& params) { return changecase<'a', 'A'>(os, params); }
bool func_lc(std::ostream& os, Object& params) { return changecase<'A', 'a'>(os, params); }

// Continues past a parameter that is not scalar, so the texts after it are still written although
// the call returns true.
bool func_concat(std::ostream& os, Object& params) {
  bool failed = false;
  for (const auto& p : params.array()) {
    if (isscalarparam(p)) {
      os << p->scalar();
    } else {
      failed = true;
    }
  }
  return failed;
}

// The text and count (or width) of @lpad, @rpad and @repeat; false for any other list.
bool textandcount(Object& params, const std::string*& text, int& count) {
  auto& p = params.array();
  if (p.size() != 2 || !isscalarparam(p[0]) || !isscalarparam(p[1])) return false;
  // Points into the parameter list and is valid only while that list is unchanged.
  text = &p[0]->scalar();
  count = readint(p[1]->scalar());
  return true;
}

// The width is the total length, not the number of blanks: ab with width 5 gets 3 blanks. A text
// already that wide is written as it is.
template <bool Left>
bool pad(std::ostream& os, Object& params) {
  const std::string* text = nullptr;
  int width = 0;
  if (!textandcount(params, text, width)) return true;
  // The sign is checked before the cast, since a negative width would turn into a huge unsigned
  // one.
  const size_t blanks = width > 0 && text->size() < static_cast<size_t>(width) ? width - text->size() : 0;
  // Checked before the first write, so a refused call leaves no partial output.
  if (blanks > kMaxFunctionOutput) return true;
  if (!Left) os << *text;
  os << std::string(blanks, ' ');
  if (Left) os << *text;
  return false;
}

bool func_lpad(std::ostream& os, Object& params) { return pad<true>(os, params); }
bool func_rpad(std::ostream& os, Object& params) { return pad<false>(os, params); }

bool func_repeat(std::ostream& os, Object& params) {
  const std::string* text = nullptr;
  int count = 0;
  if (!textandcount(params, text, count)) return true;
  // Zero and negative counts succeed with no output.
  if (count <= 0) return false;
  // The count is widened before multiplying, so the product is not formed in int. The limit is
  // 16777216 bytes: 1000 characters repeated 20000 times make 20000000 and are refused.
  if (static_cast<unsigned long long>(count) * text->size() > kMaxFunctionOutput) return true;
  for (int i = 0; i < count; ++i) os << *text;
  return false;
}

}  // namespace

void installfuncs(FunctionMap& functions) {
  functions.emplace("sum", func_sum);
  functions.emplace("avg", func_avg);
  functions.emplace("length", func_length);
  functions.emplace("substr", func_substr);
  functions.emplace("uc", func_uc);
  functions.emplace("lc", func_lc);
  functions.emplace("concat", func_concat);
  // Shares the function of concat: it receives values rather than expressions, so writing them is
  // enough.
  functions.emplace("eval", func_concat);
  functions.emplace("lpad", func_lpad);
  functions.emplace("rpad", func_rpad);
  functions.emplace("repeat", func_repeat);
}

// Reads one optional leading minus, then the characters from left to right: "-12" goes 1, 12, -12.
// Empty text gives 0. A letter is neither rejected nor a stop, so "1a" gives 1 * 10 + 49 = 59.
long long str2num(const char* text) {
  if (!text) return 0;
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  // Unsigned arithmetic wraps where the signed one would overflow; each character counts its
  // (signed) code minus that of '0', checked or not.
  uint64_t value = 0;
  for (; *text; ++text) value = value * 10 + static_cast<uint64_t>(static_cast<long long>(static_cast<signed char>(*text) - '0'));
  if (negative) value = 0 - value;
  return static_cast<long long>(value);
}

// Zero is handled apart, because the digit loop would write nothing for it.
void num2str(long long n, std::string& out) {
  out.clear();
  if (n == 0) {
    out = "0";
    return;
  }
  // The magnitude is negated as unsigned so that the smallest number can be printed too. It has at
  // most 19 digits, which fit the 24-byte buffer.
  uint64_t magnitude = static_cast<uint64_t>(n);
  if (n < 0) magnitude = 0 - magnitude;
  char digits[24];
  size_t i = sizeof digits;
  // Digits come out lowest first and fill the buffer from its end: 305 stores 5, 0, 3, and i stops
  // at the 3.
  while (magnitude) {
    digits[--i] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  if (n < 0) out = "-";
  out.append(digits + i, sizeof digits - i);
}

std::string num2str(long long n) {
  std::string out;
  num2str(n, out);
  return out;
}

}  // namespace TPT
