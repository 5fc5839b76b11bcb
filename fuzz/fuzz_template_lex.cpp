// Template text from skins and downloaded driver bundles, lexed in both modes and as blocks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "template_engine/lex.h"

namespace {

// Lexes until eof; every other token must consume input, so the loop is bounded by the size.
template <typename Next>
void lexAll(TPT::Lex& lex, size_t size, Next next) {
  for (size_t tokens = 0;; ++tokens) {
    if (tokens > size + 1) __builtin_trap();
    const TPT::Lex::TokenType t = next(lex);
    if (t.type == TPT::token_eof) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  {
    TPT::Buffer b(text, size);
    TPT::Lex lex(b);
    lexAll(lex, size, [](TPT::Lex& l) { return l.getloosetoken(); });
  }
  {
    TPT::Buffer b(text, size);
    TPT::Lex lex(b);
    lexAll(lex, size, [](TPT::Lex& l) { return l.getstricttoken(); });
  }
  {
    // Blocks one after another, as macro definitions read them, then the rest loosely.
    TPT::Buffer b(text, size);
    TPT::Lex lex(b);
    std::string block;
    unsigned line = 0;
    for (size_t blocks = 0; !lex.getblock(block, line); ++blocks) {
      if (blocks > size) __builtin_trap();
    }
    lexAll(lex, size, [](TPT::Lex& l) { return l.getloosetoken(); });
  }
  return 0;
}
