/*
 * Pins the printed name of each token code, including codes that have none.
 */
#include "template_engine/token.h"

#include <gtest/gtest.h>

namespace TPT {
namespace {

TEST(TokenTest, PrintedNamesOfEveryCode) {
  // The position is the code: "eof" is 1 and "if" is 35. Inserting or reordering token codes
  // shifts the names and fails here.
  const char* const named[] = {
      "error",     "eof",        "id",          "usermacro", "integer",   "undefined", "string",
      "text",      "comment",    "whitespace",  "joinline",  "escape",    "openbrace", "closebrace",
      "openparen", "closeparen", "comma",       "quote",     "undefined", "operator",  "relop",
      "include",   "includetext", "using",      "set",       "setif",     "undefined", "undefined",
      "undefined", "keys",       "macro",       "foreach",   "while",     "next",      "last",
      "if",        "else",       "elsif",       "undefined", "empty",     "size",      "rand",
  };
  // Runs past the 42 listed names, so codes 42 to 50 must give "undefined".
  for (int code = 0; code <= 50; ++code) {
    const char* expected = code < 42 ? named[code] : "undefined";
    EXPECT_STREQ(toktypestr(code), expected) << code;
  }
  EXPECT_STREQ(toktypestr(-1), "undefined");
  // A real token code can lack a printed name too.
  EXPECT_STREQ(toktypestr(token_ishash), "undefined");
}

}  // namespace
}  // namespace TPT
