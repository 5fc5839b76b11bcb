#pragma once
// TPT::TokenMemo, the compiled form of one text: the tokens a lexer read from it, each under the
// exact lexer state it was read in (position, line, column, mode and layout flags) with the state
// it left behind. Loop bodies, macro bodies and cached includes are lexed once; later passes
// replay the tokens, so output, line numbers and messages stay those of a fresh lexing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
  // A shared memo (a cached file's, read by any thread) locks; a processor's own does not.
  TokenMemo(size_t size, bool shared);
  TokenMemo(const TokenMemo&) = delete;
  TokenMemo& operator=(const TokenMemo&) = delete;

  // True with the token and the state after it when one was read from that state.
  bool find(const State& from, TokenType& token, State& after) const;
  void add(const State& from, const TokenType& token, const State& after);
  size_t size() const;

  // A braced block skipped from a state: the state it ended in and whether the skip failed.
  // Skipping reads the same tokens every time from the same state, so it ends the same way.
  bool findskip(const State& from, State& after, bool& failed) const;
  void addskip(const State& from, const State& after, bool failed);

  // A parameter list read from a state, compiled: "(" then values separated by commas, then
  // ")"; a value is a name, a string or a number, or two of them compared. A list holding
  // anything else is kept as not plain and read token by token every time.
  struct ParamList {
    struct Operand {
      TokenTypes type = token_error;
      std::string text;
      State after;  // the lexer's state behind the operand's token
    };
    struct Value {
      Operand left;
      bool compared = false;
      TokenType relation;  // the comparison's token
      State afterrelation;
      Operand right;
    };
    bool plain = false;
    std::vector<Value> values;
    State afterfirst;  // behind the token that follows "("
    State end;         // behind ")"
  };
  // Values in one compiled list at most; a longer list is read token by token.
  static constexpr size_t kMaxListValues = 16;
  // Null when none was kept; a list once kept stays as long as the memo.
  const ParamList* findlist(const State& from) const;
  // Whether a list read from a new state would be kept.
  bool listroom() const;
  void addlist(const State& from, std::shared_ptr<const ParamList> list);

 private:
  struct Entry {
    State from;
    TokenType token;
    State after;
    uint32_t next;  // the next entry read at the same offset, plus one; 0 for none
  };
  static constexpr uint32_t kNone = 0;
  // Texts longer than this are lexed as before.
  static constexpr size_t kMaxOffset = size_t(1) << 24;

  // Taken only when shared.
  std::unique_lock<std::mutex> lock() const {
    return shared_ ? std::unique_lock<std::mutex>(mutex_) : std::unique_lock<std::mutex>();
  }

  const bool shared_;
  mutable std::mutex mutex_;
  // The first entry read at each offset, plus one: a lookup is one index and a short chain.
  std::vector<uint32_t> first_;
  std::vector<Entry> entries_;
  struct Skip {
    State from;
    State after;
    bool failed;
  };
  // Few blocks are skipped in one text; past the bound they are skipped token by token.
  static constexpr size_t kMaxSkips = 256;
  std::vector<Skip> skips_;
  // Lists kept for one text at most; their texts count against the bytes of token text.
  static constexpr size_t kMaxLists = 1024;
  std::unordered_multimap<size_t, std::pair<State, std::shared_ptr<const ParamList>>> lists_;
  const size_t maxentries_;
  const size_t maxbytes_;
  size_t bytes_ = 0;
};

}  // namespace TPT
