#pragma once
// TPT::TokenMemo, the compiled form of one text: the tokens a lexer read from it, each under the
// exact lexer state it was read in (position, line, column, mode and layout flags) with the state
// it left behind. Loop bodies, macro bodies and cached includes are lexed once; later passes
// replay the tokens, so output, line numbers and messages stay those of a fresh lexing.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "template_engine/token.h"

namespace TPT {

class TokenMemo {
 public:
  typedef Token<TokenTypes> TokenType;

  struct State {
    size_t offset = 0;
    unsigned line = 0;
    unsigned column = 0;
    uint8_t flags = 0;  // strict mode and the lexer's layout switches
    bool operator==(const State& o) const {
      return offset == o.offset && line == o.line && column == o.column && flags == o.flags;
    }
  };

  // Most tokens kept for one text, whatever its size.
  static constexpr size_t kMaxEntries = 1 << 16;

  // For a text of size bytes: at most size + 64 tokens and 2 * size + 4096 bytes of token text
  // are kept, so a hostile template costs memory in proportion to its size; past that, tokens
  // are lexed as before.
  explicit TokenMemo(size_t size);
  TokenMemo(const TokenMemo&) = delete;
  TokenMemo& operator=(const TokenMemo&) = delete;

  // True with the token and the state after it when one was read from that state.
  bool find(const State& from, TokenType& token, State& after) const;
  void add(const State& from, const TokenType& token, const State& after);
  size_t size() const;

 private:
  struct Hash {
    size_t operator()(const State& s) const noexcept {
      size_t h = s.offset * 0x9E3779B97F4A7C15ull;
      h ^= (static_cast<size_t>(s.line) << 20) ^ (static_cast<size_t>(s.column) << 4) ^ s.flags;
      return h * 0xBF58476D1CE4E5B9ull;
    }
  };
  struct Entry {
    TokenType token;
    State after;
  };

  // Includes in the cache are shared by every processor of the process.
  mutable std::mutex mutex_;
  std::unordered_map<State, Entry, Hash> entries_;
  const size_t maxentries_;
  const size_t maxbytes_;
  size_t bytes_ = 0;
};

}  // namespace TPT
