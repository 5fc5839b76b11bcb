#pragma once
// Lexer tokens of the template language and the names printed for their types in messages.
#include <string>

namespace TPT {

// Codes are fixed: messages print them through toktypestr and callers store them.
enum TokenTypes {
  token_error = 0,
  token_eof = 1,
  token_id = 2,
  token_usermacro = 3,
  token_integer = 4,
  token_string = 6,
  token_text = 7,
  token_comment = 8,
  token_whitespace = 9,
  token_joinline = 10,
  token_escape = 11,
  token_openbrace = 12,
  token_closebrace = 13,
  token_openparen = 14,
  token_closeparen = 15,
  token_comma = 16,
  token_quote = 17,
  token_operator = 19,
  token_relop = 20,
  token_include = 21,
  token_includetext = 22,
  token_using = 23,
  token_set = 24,
  token_setif = 25,
  token_push = 26,
  token_pop = 27,
  token_unset = 28,
  token_keys = 29,
  token_macro = 30,
  token_foreach = 31,
  token_while = 32,
  token_next = 33,
  token_last = 34,
  token_if = 35,
  token_else = 36,
  token_elsif = 37,
  token_compare = 38,
  token_empty = 39,
  token_size = 40,
  token_rand = 41,
  token_isscalar = 42,
  token_isarray = 43,
  token_ishash = 44,
};

template <typename T>
struct Token {
  T type = T();
  std::string value;
  unsigned column = 0;  // column of the first character, from 1
  unsigned line = 0;    // from 1
};

// The printed name of a token type; "undefined" for codes without a name.
const char* toktypestr(int type);

}  // namespace TPT
