/*
 * Splits template text into tokens in two modes: loose, where ordinary characters run together as
 * text, and strict, where quotes, numbers, names and operators are told apart. Reading goes
 * through get, back and peek, which share the buffer position and the column, while newline counts
 * lines. The gettoken wrapper calls lextoken, or replays an earlier result when the buffer has a
 * memo for the same state. Blocks in braces are passed over with loose tokens, either collecting
 * their text or only skipping it.
 */
#include "template_engine/lex.h"

#include <cstring>

namespace TPT {

namespace {

// C-locale classes, independent of the host's locale.
bool isletter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isdigitchar(int c) { return c >= '0' && c <= '9'; }
bool isnamestart(int c) { return isletter(c) || c == '.' || c == '_'; }
// Digits may follow but not start a name. The end of the text, -1, is in none of these classes, so
// loops that test peek stop there.
bool isnamechar(int c) { return isnamestart(c) || isdigitchar(c); }
bool isblankchar(int c) { return c == ' ' || c == '\t'; }
bool isbreak(int c) { return c == '\r' || c == '\n'; }
bool isspacechar(int c) { return isblankchar(c) || isbreak(c) || c == '\v' || c == '\f'; }
// These characters end a run of loose text, because lextoken gives each of them a token of its
// own.
bool isspecial(int c) {
  return isblankchar(c) || isbreak(c) || c == '$' || c == '@' || c == '\\' || c == '{' || c == '}';
}

struct Word {
  const char* word;
  TokenTypes type;
};

// Words are listed without the @ and matched exactly, case included. The words comp and strcmp are
// other spellings of compare.
const Word kReserved[] = {
    {"include", token_include}, {"includetext", token_includetext}, {"using", token_using},
    {"set", token_set},         {"setif", token_setif},             {"push", token_push},
    {"pop", token_pop},         {"unset", token_unset},             {"keys", token_keys},
    {"macro", token_macro},     {"foreach", token_foreach},         {"while", token_while},
    {"next", token_next},       {"last", token_last},               {"if", token_if},
    {"else", token_else},       {"elsif", token_elsif},             {"compare", token_compare},
    {"comp", token_compare},    {"strcmp", token_compare},          {"empty", token_empty},
    {"size", token_size},       {"rand", token_rand},               {"isscalar", token_isscalar},
    {"isarray", token_isarray}, {"ishash", token_ishash},
};

}  // namespace

Lex::Lex(Buffer& buf) : buf_(buf) {}

// Returns the next byte as 0 to 255, so that bytes above 127 cannot be mistaken for -1, the end.
int Lex::get() {
  if (!buf_) return -1;
  const char c = buf_.getnextchar();
  if (c == 0) {
    // A NUL ends the text; stepping back makes every later read see the end again.
    (void)buf_.unget();
    return -1;
  }
  ++column_;
  return static_cast<unsigned char>(c);
}

// Undoes one get, but not a counted line: a line break has to be put back before newline has run
// for it.
void Lex::back() {
  (void)buf_.unget();
  if (column_ > 1) --column_;
}

int Lex::peek() {
  const int c = get();
  // At the end get has already stepped back, so a second step would go one byte too far.
  if (c >= 0) back();
  return c;
}

// Expects c to be read already. A carriage return and line feed pair counts as one break, and the
// break is kept as written.
void Lex::newline(int c, std::string& value) {
  value += static_cast<char>(c);
  if (c == '\r' && peek() == '\n') {
    (void)get();
    value += '\n';
  }
  ++line_;
  column_ = 1;
}

void Lex::whitespacerun(std::string& value) {
  for (;;) {
    const int c = peek();
    if (!isspacechar(c)) return;
    (void)get();
    if (isbreak(c)) {
      newline(c, value);
    } else {
      value += static_cast<char>(c);
    }
  }
}

// With takebreak the comment also consumes its line break, so a comment line vanishes whole.
// Otherwise the break stays for the next token.
void Lex::commentbody(std::string& value, bool takebreak) {
  for (;;) {
    const int c = get();
    if (c < 0) return;
    if (isbreak(c)) {
      if (takebreak) {
        newline(c, value);
      } else {
        back();
      }
      return;
    }
    // The backslash is put back, so the next token joins the lines even after a comment.
    if (c == '\\' && isbreak(peek())) {
      back();
      return;
    }
    value += static_cast<char>(c);
  }
}

// Extends a brace token over the blanks after it and then over one line break or one comment.
// Anything else is put back, while the blanks stay in the token.
void Lex::bracetail(std::string& value) {
  while (isblankchar(peek())) value += static_cast<char>(get());
  const int c = get();
  if (c < 0) return;
  if (isbreak(c)) {
    newline(c, value);
    return;
  }
  if (c == '@' && peek() == '#') {
    value += '@';
    value += static_cast<char>(get());
    commentbody(value, true);
    return;
  }
  back();
}

// Runs after ${ has been read and collects text through the matching brace. It and subscript call
// each other with a rising depth, which bounds the recursion: ${a[${b}]} uses depths 1, 2 and 3.
// On failure value keeps what was read so far.
bool Lex::substitution(std::string& value, unsigned depth) {
  if (depth > kMaxNameDepth) return false;
  for (;;) {
    const int c = get();
    if (c < 0) return false;
    if (isnamechar(c)) {
      value += static_cast<char>(c);
    } else if (c == '[') {
      value += '[';
      if (!subscript(value, depth + 1)) return false;
    } else if (c == '$' && peek() == '{') {
      value += '$';
      value += static_cast<char>(get());
      if (!substitution(value, depth + 1)) return false;
    } else if (c == '}') {
      value += '}';
      return true;
    } else {
      // The unexpected character is left for the next token.
      back();
      return false;
    }
  }
}

// Accepts any text up to the matching bracket, line breaks included. Nested brackets and ${ parts
// must close themselves first, so their closing characters do not end this subscript.
bool Lex::subscript(std::string& value, unsigned depth) {
  if (depth > kMaxNameDepth) return false;
  for (;;) {
    const int c = get();
    if (c < 0) return false;
    if (c == ']') {
      value += ']';
      return true;
    }
    if (c == '[') {
      value += '[';
      if (!subscript(value, depth + 1)) return false;
    } else if (c == '$' && peek() == '{') {
      value += '$';
      value += static_cast<char>(get());
      if (!substitution(value, depth + 1)) return false;
    } else if (isbreak(c)) {
      newline(c, value);
    } else {
      value += static_cast<char>(c);
    }
  }
}

// Reads the rest of a name without outer braces, such as list[0].x or a${b}. False means a nested
// part was malformed, unfinished or too deep.
bool Lex::barename(std::string& value) {
  for (;;) {
    const int c = peek();
    if (isnamechar(c)) {
      value += static_cast<char>(get());
    } else if (c == '[') {
      value += static_cast<char>(get());
      if (!subscript(value, 1)) return false;
    } else if (c == '$') {
      (void)get();
      // Only one character can be peeked at, so the $ is read first and put back when no brace
      // follows.
      if (peek() != '{') {
        back();
        return true;
      }
      value += '$';
      value += static_cast<char>(get());
      if (!substitution(value, 1)) return false;
    } else {
      return true;
    }
  }
}

void Lex::stringtoken(TokenType& t, int quote) {
  // The type stays an error until the closing quote is seen, so the early returns below report an
  // unterminated string.
  t.type = token_error;
  for (;;) {
    int c = get();
    if (c < 0) return;
    if (isbreak(c)) {
      // The break is not part of the failed string; the next token starts with it.
      back();
      return;
    }
    if (c == quote) {
      t.type = token_string;
      return;
    }
    if (c == '\\') {
      c = get();
      if (c < 0) return;
      switch (c) {
        case 'a': t.value += '\a'; break;
        case 'n': t.value += '\n'; break;
        case 'r': t.value += '\r'; break;
        case 't': t.value += '\t'; break;
        case '\r':
        case '\n': newline(c, t.value); break;
        // Any other escaped character stands for itself, which is how a quote or a backslash gets
        // into a string.
        default: t.value += static_cast<char>(c); break;
      }
      continue;
    }
    t.value += static_cast<char>(c);
  }
}

// The token counts as a user macro unless a reserved word or a switch below claims it.
void Lex::directive(TokenType& t) {
  std::string word;
  while (isnamechar(peek())) word += static_cast<char>(get());
  t.value = "@" + word;
  t.type = token_usermacro;
  for (const Word& w : kReserved) {
    if (word == w.word) {
      t.type = w.type;
      return;
    }
  }
  // The prefix is dropped only after the reserved words were tried, so it works for the four
  // switches but @tpt_if remains a user macro.
  const char* name = word.c_str();
  if (std::strncmp(name, "tpt_", 4) == 0) name += 4;
  bool* flag = nullptr;
  bool on = true;
  if (std::strcmp(name, "ignoreindent") == 0) {
    flag = &ignoreindent_;
  } else if (std::strcmp(name, "noignoreindent") == 0) {
    flag = &ignoreindent_;
    on = false;
  } else if (std::strcmp(name, "ignoreblankline") == 0) {
    flag = &ignoreblankline_;
  } else if (std::strcmp(name, "noignoreblankline") == 0) {
    flag = &ignoreblankline_;
    on = false;
  }
  // A switch takes effect at once on the tokens that follow, and its own token passes as a
  // comment.
  if (flag) {
    *flag = on;
    t.type = token_comment;
  }
}

Lex::TokenType Lex::getloosetoken() {
  TokenType t;
  gettoken(false, t);
  return t;
}

Lex::TokenType Lex::getstricttoken() {
  TokenType t;
  getstricttoken(t);
  return t;
}

// Comments and whitespace are dropped here, but a joined line is not and reaches the caller as a
// token.
void Lex::getstricttoken(TokenType& into) {
  do {
    gettoken(true, into);
  } while (into.type == token_comment || into.type == token_whitespace);
}

// Gathers what lexing depends on: position, mode and both switches. A further switch would have to
// be added here and in resume, or the memo would replay tokens made under another setting. Strict
// mode with ignoreindent_ on gives flags 1 + 2 = 3.
TokenMemo::State Lex::memostate(bool strict) const {
  TokenMemo::State s;
  s.offset = buf_.offset();
  s.line = line_;
  s.column = column_;
  s.flags = static_cast<uint8_t>((strict ? 1 : 0) | (ignoreindent_ ? 2 : 0) | (ignoreblankline_ ? 4 : 0));
  return s;
}

// The strict bit is not restored, because the mode is an argument of each call and not part of the
// lexer.
void Lex::resume(const TokenMemo::State& s) {
  (void)buf_.seek(s.offset);
  line_ = s.line;
  column_ = s.column;
  ignoreindent_ = (s.flags & 2) != 0;
  ignoreblankline_ = (s.flags & 4) != 0;
}

// The stored end state includes the switches, so replaying a directive that changes one still
// changes it.
void Lex::gettoken(bool strict, TokenType& into) {
  TokenMemo* memo = buf_.memo();
  if (!memo) {
    into = lextoken(strict);
    return;
  }
  const TokenMemo::State from = memostate(strict);
  TokenMemo::State after;
  if (memo->find(from, into, after)) {
    resume(after);
    return;
  }
  into = lextoken(strict);
  memo->add(from, into, memostate(strict));
}

Lex::TokenType Lex::lextoken(bool strict) {
  TokenType t;
  // Taken before the first character is read, so the token carries the position where it starts.
  t.line = line_;
  t.column = column_;
  const int c = get();
  if (c < 0) {
    t.type = token_eof;
    return t;
  }

  // An offset of 1 after the first get means that c is the very first byte of the buffer.
  if (!strict && c == '#' && buf_.offset() == 1 && peek() == '!') {
    // A #! first line disappears with its line break, a backslash before it included.
    std::string dropped;
    for (int d = get(); d >= 0; d = get()) {
      if (isbreak(d)) {
        newline(d, dropped);
        break;
      }
    }
    t.type = token_comment;
    return t;
  }

  // Such a run may cross several line breaks, whereas a token that starts with a break, handled
  // further down, holds that one break only.
  if (isblankchar(c)) {
    t.type = token_whitespace;
    t.value = static_cast<char>(c);
    whitespacerun(t.value);
    if (t.column == 1 && ignoreindent_) t.value.clear();
    if (peek() == '@') {
      // Keeps the position of the @, because a comment found here is reported from there and not
      // from the whitespace.
      const unsigned atline = line_, atcolumn = column_;
      (void)get();
      const int d = peek();
      // Whitespace in front of @< disappears, which leaves an empty token.
      if (d == '<') {
        (void)get();
        t.value.clear();
      } else if (d == '#') {
        // The whitespace goes with the comment.
        (void)get();
        t.type = token_comment;
        t.line = atline;
        t.column = atcolumn;
        t.value = "@#";
        commentbody(t.value, atcolumn == 1);
      } else {
        back();
      }
    }
    return t;
  }
  if (isbreak(c)) {
    t.type = token_whitespace;
    newline(c, t.value);
    // A break in column 1 ends an empty line, so only that one is dropped; the break after text
    // stays.
    if (t.column == 1 && ignoreblankline_) t.value.clear();
    return t;
  }
  // These cases come before the split into modes and apply to both.
  switch (c) {
    case '$':
      if (peek() == '{') {
        t.value = "$";
        t.value += static_cast<char>(get());
        t.type = substitution(t.value, 1) ? token_id : token_error;
      } else {
        t.type = token_text;
        t.value = "$";
      }
      return t;
    case '@': {
      const int d = peek();
      if (isnamestart(d)) {
        directive(t);
      } else if (d == '#') {
        (void)get();
        t.type = token_comment;
        t.value = "@#";
        commentbody(t.value, t.column == 1);
      } else if (d == '<') {
        (void)get();
        t.type = token_whitespace;
      } else if (d == '>') {
        (void)get();
        // The whitespace after @> is read into a string that is thrown away, though its lines are
        // still counted.
        t.type = token_whitespace;
        std::string dropped;
        whitespacerun(dropped);
      } else {
        t.type = token_text;
        t.value = "@";
      }
      return t;
    }
    // An escape token holds the character without its backslash, a joined line holds only the
    // break, and a backslash at the very end is plain text.
    case '\\': {
      const int d = get();
      if (d < 0) {
        t.type = token_text;
        t.value = "\\";
      } else if (isbreak(d)) {
        t.type = token_joinline;
        newline(d, t.value);
      } else {
        t.type = token_escape;
        t.value = static_cast<char>(d);
      }
      return t;
    }
    case '{':
    case '}':
      t.type = c == '{' ? token_openbrace : token_closebrace;
      t.value = static_cast<char>(c);
      bracetail(t.value);
      return t;
    default:
      break;
  }

  if (!strict) {
    t.type = token_text;
    t.value = static_cast<char>(c);
    for (;;) {
      const int d = peek();
      if (d < 0 || isspecial(d)) break;
      t.value += static_cast<char>(get());
    }
    return t;
  }

  t.value = static_cast<char>(c);
  switch (c) {
    case '"':
    case '\'':
      t.value.clear();
      stringtoken(t, c);
      return t;
    case '(': t.type = token_openparen; return t;
    case ')': t.type = token_closeparen; return t;
    case ',': t.type = token_comma; return t;
    case '!':
      t.type = token_operator;
      if (peek() == '=') {
        t.type = token_relop;
        t.value += static_cast<char>(get());
      }
      return t;
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
      t.type = token_operator;
      return t;
    // These operators exist only doubled; a single one is an error token.
    case '&':
    case '|':
    case '^':
      if (peek() == c) {
        t.type = token_operator;
        t.value += static_cast<char>(get());
      } else {
        t.type = token_error;
      }
      return t;
    // Both = and == come out as relational operators, and relation tells them apart by their text.
    case '<':
    case '=':
    case '>':
      t.type = token_relop;
      if (peek() == '=') t.value += static_cast<char>(get());
      return t;
    default:
      break;
  }
  // Integers carry no sign: 1-2 gives three tokens, and the parser applies the minus.
  if (isdigitchar(c)) {
    t.type = token_integer;
    while (isdigitchar(peek())) t.value += static_cast<char>(get());
    return t;
  }
  if (isnamestart(c)) {
    t.type = barename(t.value) ? token_id : token_error;
    return t;
  }
  t.type = token_error;
  return t;
}

// Steps back by the length of the token's value, so it suits only tokens whose value is exactly
// the text read. The line number is not changed, so the token must not contain a break.
void Lex::unget(const TokenType& token) {
  const size_t n = token.value.size();
  const size_t pos = index();
  (void)buf_.seek(n > pos ? 0 : pos - n);
  column_ = column_ > n ? static_cast<unsigned>(column_ - n) : 1;
}

bool Lex::getblock(std::string& text, unsigned& line) { return block(&text, &line); }

// Remembers the whole skip under the state it started from, so skipping the same block again costs
// one lookup. Failures are remembered as well.
bool Lex::ignoreblock() {
  TokenMemo* memo = buf_.memo();
  if (!memo) return block(nullptr, nullptr);
  const TokenMemo::State from = memostate(false);
  TokenMemo::State after;
  bool failed = false;
  if (memo->findskip(from, after, failed)) {
    resume(after);
    return failed;
  }
  failed = block(nullptr, nullptr);
  memo->addskip(from, memostate(false), failed);
  return failed;
}

// Returns true on failure: no opening brace after optional whitespace, or the text ends before the
// braces balance.
bool Lex::block(std::string* text, unsigned* line) {
  TokenType t = getloosetoken();
  // When no brace follows, reading resumes after the first token and not at the start, so a caller
  // that fails has still used up that token.
  const size_t firstend = index();
  const unsigned firstline = line_, firstcolumn = column_;
  while (t.type == token_whitespace) getloosetoken(t);
  if (t.type != token_openbrace) {
    (void)buf_.seek(firstend);
    line_ = firstline;
    column_ = firstcolumn;
    return true;
  }
  // Read after the brace token, so if that token took a line break, this is the line below the
  // brace.
  if (line) *line = line_;
  if (text) *text = t.value;
  unsigned depth = 1;
  for (;;) {
    getloosetoken(t);
    if (t.type == token_eof) return true;
    if (text) {
      // The lexer removed this backslash. Putting it back lets the collected text be split into
      // the same tokens again: without it, an escaped closing brace would later end the block.
      if (t.type == token_joinline || t.type == token_escape) *text += '\\';
      *text += t.value;
    }
    // Only real brace tokens change the depth; an escaped brace has another type and is just text.
    if (t.type == token_openbrace) {
      ++depth;
    } else if (t.type == token_closebrace && --depth == 0) {
      return false;
    }
  }
}

}  // namespace TPT
