#pragma once
// TPT::Lex turns template text into tokens. Loose mode is for template text: everything that is
// not a special character (tab, LF, CR, space, "$", "@", backslash, "{", "}") is plain text.
// Strict mode, for parameter lists and expressions, also reads strings, numbers, names,
// operators and punctuation, and skips comments and whitespace.
//
// The lexer reports no errors: malformed input gives tokens of type token_error. Bytes are
// classified as in the C locale whatever the host's locale: bytes above 127 are neither name
// characters nor blanks. A NUL byte ends the text.
#include <cstddef>
#include <string>

#include "template_engine/buffer.h"
#include "template_engine/token.h"

namespace TPT {

class Lex {
 public:
  typedef Token<TokenTypes> TokenType;

  // Deepest nesting of ${...} and [...] inside one name; deeper input gives an error token.
  static constexpr unsigned kMaxNameDepth = 64;

  // Reads buf, which must outlive the lexer.
  explicit Lex(Buffer& buf);

  TokenType getloosetoken();
  // Comment and whitespace tokens are skipped.
  TokenType getstricttoken();
  // The same into a token the caller keeps, so that the room of its text is used again.
  void getloosetoken(TokenType& into) { gettoken(false, into); }
  void getstricttoken(TokenType& into);
  // Moves the position and the column back by the length of the token's value.
  void unget(const TokenType& token);

  // Reads a braced block, skipping whitespace before it. On success (false) text is the block
  // from its opening brace to its closing one, with a backslash put back before every joined
  // line and escaped character, and line is the line counter after the opening brace token.
  // True when the first token that is not whitespace is no "{" (the position goes back to the
  // end of the first token read, with the line and column it had there) or when the text ends
  // inside the block.
  [[nodiscard]] bool getblock(std::string& text, unsigned& line);
  // getblock without collecting the text.
  [[nodiscard]] bool ignoreblock();

  size_t index() const { return buf_.offset(); }
  // As Buffer::seek; the line counter is the caller's to restore.
  [[nodiscard]] bool seek(size_t pos) { return buf_.seek(pos); }
  unsigned getlineno() const { return line_; }
  void setlineno(unsigned line) { line_ = line; }
  unsigned getcolumn() const { return column_; }
  void setcolumn(unsigned column) { column_ = column; }
  // The compiled form of the text, when it has one.
  TokenMemo* memo() const { return buf_.memo(); }
  // The state a strict read would start from, and a move back (or on) to one taken before.
  TokenMemo::State position() const { return memostate(true); }
  void moveto(const TokenMemo::State& s) { resume(s); }
  // The text will be read again (a loop body): its tokens are kept for the later passes.
  void memoize() { buf_.memoize(); }
  // Back to a position taken earlier with its line and column.
  void restore(size_t pos, unsigned line, unsigned column) {
    (void)buf_.seek(pos);
    line_ = line;
    column_ = column;
  }

 private:
  // A token from the buffer's compiled form when it holds one for this state, else lexed.
  void gettoken(bool strict, TokenType& into);
  TokenType lextoken(bool strict);
  TokenMemo::State memostate(bool strict) const;
  // Takes up the state a memo recorded.
  void resume(const TokenMemo::State& s);
  [[nodiscard]] bool block(std::string* text, unsigned* line);

  // The next byte (0 to 255), or -1 at the end of the text; the column moves on when one is read.
  int get();
  // Unreads the last byte read, which was no line break taken by newline().
  void back();
  int peek();
  // c, a CR or LF just read, ends a line: a following LF after CR is part of it.
  void newline(int c, std::string& value);

  void whitespacerun(std::string& value);
  // After "@#": the rest of the line. The line break is taken when takebreak is set, but never
  // after a backslash that joins it to the next line.
  void commentbody(std::string& value, bool takebreak);
  void bracetail(std::string& value);
  // Name parts after "${" or "[" (already in value); false on a malformed or too deep name.
  [[nodiscard]] bool substitution(std::string& value, unsigned depth);
  [[nodiscard]] bool subscript(std::string& value, unsigned depth);
  // The rest of a bare name in strict mode; false on a malformed subscript or substitution.
  [[nodiscard]] bool barename(std::string& value);
  void stringtoken(TokenType& t, int quote);
  void directive(TokenType& t);

  Buffer& buf_;
  unsigned line_ = 1;
  unsigned column_ = 1;  // column of the next character to read
  bool ignoreindent_ = false;
  bool ignoreblankline_ = false;
};

}  // namespace TPT
