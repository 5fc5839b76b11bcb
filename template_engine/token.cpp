#include "template_engine/token.h"

namespace TPT {

const char* toktypestr(int type) {
  // Codes 5, 18 and 26 to 28 never got names; 38 and everything above 41 neither.
  static const char* const kNames[] = {
      "error",     "eof",        "id",          "usermacro", "integer",   "undefined", "string",
      "text",      "comment",    "whitespace",  "joinline",  "escape",    "openbrace", "closebrace",
      "openparen", "closeparen", "comma",       "quote",     "undefined", "operator",  "relop",
      "include",   "includetext", "using",      "set",       "setif",     "undefined", "undefined",
      "undefined", "keys",       "macro",       "foreach",   "while",     "next",      "last",
      "if",        "else",       "elsif",       "undefined", "empty",     "size",      "rand",
  };
  if (type < 0 || type >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "undefined";
  return kNames[type];
}

}  // namespace TPT
