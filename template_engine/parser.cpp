// The template processor: the main loop, token dispatch, blocks, parameter lists and the
// directives. Expressions are in expr.cpp.
#include "template_engine/parser.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "template_engine/parser_impl.h"
#include "template_engine/template_cache.h"

namespace TPT {

namespace {

const char kNestingMessage[] = "Error: nesting too deep";
// Also recognised by its text: runchild compares a child's entries with it, so that the parent
// lists it once however many children overflowed.
const char kMoreErrors[] = "Error: more errors, not listed";

// Makes a processor the renderer of its table while it runs.
class RendererScope {
 public:
  // saved_ takes the table's present renderer before the body replaces it. Scopes nest with the
  // processors, so leaving an include or a macro call gives the table back to the processor that
  // started it.
  RendererScope(Symbols& symbols, Renderer* renderer) : symbols_(symbols), saved_(symbols.getrenderer()) {
    symbols_.setrenderer(renderer);
  }
  ~RendererScope() { symbols_.setrenderer(saved_); }
  RendererScope(const RendererScope&) = delete;
  RendererScope& operator=(const RendererScope&) = delete;

 private:
  Symbols& symbols_;
  Renderer* saved_;
};

// Drops the bindings a macro call made, however it ends.
class BindingScope {
 public:
  // The count is taken before the call binds its parameters. The destructor hands the same count
  // to unbind, so a macro called from another macro's body leaves the outer call's bindings in
  // place.
  explicit BindingScope(Symbols_Impl& table) : table_(table), count_(table.bindings()) {}
  ~BindingScope() { table_.unbind(count_); }
  BindingScope(const BindingScope&) = delete;
  BindingScope& operator=(const BindingScope&) = delete;

 private:
  Symbols_Impl& table_;
  const size_t count_;
};

// A loop variable bound by reference while the loop runs, when the name is a plain top-level
// one; otherwise the loop copies every item.
class LoopBinding {
 public:
  // Without bind nothing is entered in the table, at_ stays kNone, and rebind answers false for
  // the whole loop, which makes parse_foreach assign a copy of the item instead.
  LoopBinding(Symbols_Impl& table, const std::string& name, const Object::PtrType& target, bool bind)
      : table_(table), at_(bind ? table.bindloop(name, target) : kNone) {}
  ~LoopBinding() {
    if (at_ != kNone) table_.endloop(at_);
  }
  LoopBinding(const LoopBinding&) = delete;
  LoopBinding& operator=(const LoopBinding&) = delete;

  // False when the item is to be copied.
  bool rebind(const Object::PtrType& item) const { return at_ != kNone && table_.rebind(at_, item); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  Symbols_Impl& table_;
  const size_t at_;
};

// A name that resolves to one entry of the root: no path, nothing rendered.
bool plainname(const std::string& name) {
  // "row" and "." pass; "a.b", "a[0]" and "${x}" each hold one of the four characters and fail, as
  // does the empty name. The lone "." has to be tested first, because the search would reject it.
  return name == "." || (!name.empty() && name.find_first_of(".[]$") == std::string::npos);
}

// A canonical path, or empty.
std::string canonical(const std::string& path) {
  // With a null second argument realpath allocates the result itself, hence the free below. It
  // resolves symbolic links and "..", and fails for a path that does not exist, which comes back
  // as the empty text.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::string();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// stat follows symbolic links, so the link's target is judged. Directories, pipes and files of
// length 0 are refused.
bool nonemptyfile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// Used by tables that no processor renders for.
class DefaultRenderer : public Renderer {
 public:
  // Each call builds a complete top processor with macros, functions and budgets of its own. The
  // table is swapped in before pass1, because pass1 makes the processor the renderer of whatever
  // symbols points to at that moment. out stays untouched until the pass has ended.
  bool render(const std::string& text, Symbols& symbols, std::string& out) override {
    Buffer buf(text.c_str(), text.size());
    Parser_Impl top(buf, nullptr);
    top.symbols = &symbols;
    std::string rendered;
    const bool failed = top.pass1(&rendered);
    out = std::move(rendered);
    return failed;
  }
};

// Built on the first call and shared from then on; it has no data members, so calls leave nothing
// behind in it.
Renderer& defaultrenderer() {
  static DefaultRenderer renderer;
  return renderer;
}

// A top processor: its pointers lead to its own members, and state == &ownstate is how pass1
// recognises one. Children copy these pointers, so this object must outlive them. buf may be the
// object that owned holds; moving the unique_ptr does not move the buffer.
Parser_Impl::Parser_Impl(Buffer& buf, std::unique_ptr<Buffer> owned)
    : ownedbuffer(std::move(owned)),
      lex(buf),
      ownsymbols(std::make_unique<Symbols>(true)),
      symbols(ownsymbols.get()),
      macros(&ownmacros),
      functions(&ownfunctions),
      includepaths(&ownincludepaths),
      functionout(&ownfunctionout),
      state(&ownstate) {
  installfuncs(ownfunctions);
}

// A child for an include, a macro call or a rendered value. It copies the parent's pointers, which
// lead to the top processor's members at any depth, so a macro defined in an included file is
// known to the includer and the budgets are counted for the run as a whole. Errors, limits and
// block and loop depths are not handed over; runchild brings the messages back.
Parser_Impl::Parser_Impl(Parser_Impl& parent, Buffer& buf, Symbols& table)
    : lex(buf),
      symbols(&table),
      macros(parent.macros),
      functions(parent.functions),
      includepaths(parent.includepaths),
      functionout(parent.functionout),
      state(parent.state) {}

Parser_Impl::~Parser_Impl() = default;

bool Parser_Impl::pass1(std::string* out) {
  // Every pass gets the budgets afresh.
  if (state == &ownstate) ownstate = RunState();
  // The scope must stand before parse_main: names looked up during the run may hold template text,
  // and the table renders that through the processor set here.
  RendererScope scope(*symbols, this);
  parse_main(out);
  return !errors.empty();
}

// Returns true on failure. When nesting is refused, out is left as it was. Ordinary messages of
// the child do not join this processor's list, they just make the result true; limit messages do
// join it.
bool Parser_Impl::render(const std::string& text, Symbols& table, std::string& out) {
  if (!enter(true)) return true;
  Buffer buf(text.c_str(), text.size());
  // Kept on the heap because rendering recurses through this frame, and a processor inside it
  // would make each level take that much more stack.
  auto child = std::make_unique<Parser_Impl>(*this, buf, table);
  std::string rendered;
  runchild(*child, false, [&rendered](Parser_Impl& c) { c.parse_main(&rendered); });
  leave(true);
  out = std::move(rendered);
  return !child->errors.empty();
}

// Asks for one more nesting level; a processor counts against both limits and also costs a step.
// After true the caller owes one leave with the same argument, after false none. refusals goes up
// on each refusal for depth, though the message comes once per run, because the loops compare it
// before and after a body to learn whether something inside was refused.
bool Parser_Impl::enter(bool processor) {
  if ((processor && state->processors >= kMaxNestedProcessors) || state->nesting >= kMaxNesting) {
    ++state->refusals;
    if (!state->nestingreported) {
      state->nestingreported = true;
      recordlimit(kNestingMessage);
    }
    return false;
  }
  if (processor) {
    // Tested before either counter moves: a false result is not followed by leave, so a counter
    // raised earlier would stay too high for the rest of the run.
    if (!step()) return false;
    ++state->processors;
  }
  ++state->nesting;
  return true;
}

void Parser_Impl::leave(bool processor) {
  --state->nesting;
  if (processor) --state->processors;
}

// Counts one unit of work, a loop pass or a new processor. The first kMaxRunSteps calls succeed
// and the next one stops the run. From then on it answers false until pass1 resets the state.
bool Parser_Impl::step() {
  if (state->stopped) return false;
  if (state->steps >= kMaxRunSteps) {
    // Recorded before stopped is set, since recordlimit drops its message once the run is stopped.
    // charge keeps the same order.
    recordlimit("Error: template run stopped after " + num2str(static_cast<long long>(kMaxRunSteps)) + " steps");
    state->stopped = true;
    return false;
  }
  ++state->steps;
  return true;
}

// Adds units to what the run has copied and answers whether the run may go on. Reaching kMaxCopied
// exactly is still allowed; one unit more stops the run. Zero units succeed unless the run is
// already stopped.
bool Parser_Impl::charge(unsigned long long units) {
  if (state->stopped) return false;
  state->copied += units;
  if (state->copied > kMaxCopied) {
    recordlimit("Error: template run stopped after copying " + num2str(static_cast<long long>(kMaxCopied)) +
                " values");
    state->stopped = true;
    return false;
  }
  return true;
}

// The price of a one-level copy of o: a container costs one unit per direct member, whatever the
// members hold. Text is divided by kTextUnit and rounded down, so a text shorter than that unit is
// free here, unlike in emit.
bool Parser_Impl::charge(Object& o) {
  switch (o.gettype()) {
    case Object::type_scalar: return charge(o.scalar().size() / kTextUnit);
    case Object::type_array: return charge(o.array().size());
    case Object::type_hash: return charge(o.hash().size());
    default: return !state->stopped;
  }
}

// Text is charged even when out is null, so a syntax check meets the same limits as a real run.
// Text whose charge goes over the limit is dropped whole. One character costs (1 + kTextUnit - 1)
// / kTextUnit = 1 unit, the empty text 0.
void Parser_Impl::emit(std::string* out, const std::string& text) {
  // Rounded up: text written a character at a time counts too.
  if (!charge((text.size() + kTextUnit - 1) / kTextUnit)) return;
  if (out) out->append(text);
}

void Parser_Impl::recorderror(const std::string& message, const TokenType* tok) {
  // A stopped run ends quietly after its one message.
  if (state->stopped || moreerrors) return;
  // The token's own line is preferred, because the lexer may have read past it by the time the
  // error is noticed.
  std::string entry = message + " at line " + num2str(tok ? tok->line : lex.getlineno());
  if (tok) entry += " near <" + std::string(toktypestr(tok->type)) + "> '" + tok->value + "'";
  adderror(std::move(entry), false);
}

// For messages that must reach the user: the entry goes into errors even when that list is full,
// and into limits, which runchild hands up from child to parent even where the child's other
// messages are dropped.
void Parser_Impl::recordlimit(const std::string& message) {
  if (state->stopped) return;
  const std::string entry = message + " at line " + num2str(lex.getlineno());
  adderror(entry, true);
  limits.push_back(entry);
}

// Once errors holds kMaxListedErrors entries, the next ordinary one is replaced by kMoreErrors and
// later ones are dropped. Entries with always set are still appended, so the list can grow past
// the maximum.
void Parser_Impl::adderror(std::string entry, bool always) {
  if (always || errors.size() < kMaxListedErrors) {
    errors.push_back(std::move(entry));
  } else if (!moreerrors) {
    moreerrors = true;
    errors.push_back(kMoreErrors);
  }
}

// True at the end of the text. Callers that go on to test tok.type themselves discard the result.
bool Parser_Impl::getnextstrict(TokenType& tok) {
  lex.getstricttoken(tok);
  return tok.type == token_eof;
}

void Parser_Impl::parse_main(std::string* out) {
  TokenType tok;
  // stopped is tested before every token here and in the block loops. This is how a spent budget
  // unwinds nested blocks and children without an exception.
  while (!state->stopped) {
    lex.getloosetoken(tok);
    if (tok.type == token_eof) return;
    parse_dotoken(out, tok);
  }
}

// Handles one token already read loosely; directives read their parameters and blocks from the
// lexer themselves. Because blocks call back into this method, the recursion depth is bounded by
// enter in parse_block and parse_loopblock.
void Parser_Impl::parse_dotoken(std::string* out, TokenType& tok) {
  switch (tok.type) {
    case token_eof: recorderror("Unexpected end of file"); return;
    case token_id: {
      std::string text;
      // get answers true on failure; nothing is written then.
      if (!symbols->get(tok.value, text)) emit(out, text);
      return;
    }
    case token_usermacro: usercall(out, tok); return;
    case token_text:
    case token_whitespace:
    case token_escape: emit(out, tok.value); return;
    case token_comment:
    case token_joinline: return;
    case token_include: parse_include(out); return;
    case token_includetext: parse_includetext(out); return;
    case token_using: parse_using(); return;
    case token_set: parse_set(); return;
    case token_setif: parse_setif(); return;
    case token_push: parse_push(); return;
    case token_pop: parse_pop(); return;
    case token_unset: parse_unset(); return;
    case token_keys: parse_keys(); return;
    case token_macro: parse_macro(); return;
    case token_foreach: parse_foreach(out); return;
    case token_while: parse_while(out); return;
    case token_if: parse_if(out); return;
    case token_next:
    case token_last:
      // parse_loopblock catches these tokens itself when they stand directly in the loop body, so
      // they arrive here from a nested block such as an @if. loopflow carries the request out to
      // parse_loopblock: 1 for @next, 2 for @last. An included file has its own loopdepth, so
      // @next there does not reach the includer's loop.
      if (loopdepth == 0) {
        recorderror("Syntax error", &tok);
      } else {
        loopflow = tok.type == token_next ? 1 : 2;
      }
      return;
    default: {
      std::string result;
      if (exprfunction(tok, result)) {
        emit(out, result);
      } else {
        recorderror("Syntax error", &tok);
      }
      return;
    }
  }
}

// Runs a braced block from its opening brace to the matching closing one. When nesting is refused
// the block is skipped, so the lexer stands behind it either way and the caller can go on.
void Parser_Impl::parse_block(std::string* out) {
  if (!enter(false)) {
    ignore_block();
    return;
  }
  // A depth above zero makes parse_macro refuse definitions. Macro bodies run through this method
  // too, so they cannot define macros directly.
  ++blockdepth;
  TokenType tok;
  (void)getnextstrict(tok);
  if (tok.type != token_openbrace) recorderror("Expected open brace '{'", &tok);
  while (!state->stopped) {
    lex.getloosetoken(tok);
    if (tok.type == token_eof) {
      recorderror("Unexpected end of file");
      break;
    }
    if (tok.type == token_closebrace) break;
    parse_dotoken(out, tok);
  }
  --blockdepth;
  leave(false);
}

// Runs the loop body once. The result says whether the loop may go on, and is false after @last, a
// stop or a refusal. eof is set when the text ended inside the body. Except at the closing brace
// or after a refusal, the lexer is left inside the body, and the caller has to move it.
bool Parser_Impl::parse_loopblock(std::string* out, bool& eof) {
  eof = false;
  if (!enter(false)) {
    ignore_block();
    return false;
  }
  ++blockdepth;
  ++loopdepth;
  loopflow = 0;
  bool more = true;
  bool closed = false;
  TokenType tok;
  (void)getnextstrict(tok);
  if (tok.type != token_openbrace) recorderror("Expected open brace '{'", &tok);
  for (;;) {
    if (state->stopped) {
      more = false;
      break;
    }
    lex.getloosetoken(tok);
    // more stays true, so @next merely cuts this pass short; the lexer is still in the middle of
    // the body.
    if (tok.type == token_next) break;
    if (tok.type == token_last) {
      more = false;
      break;
    }
    if (tok.type == token_eof) {
      recorderror("Unexpected end of file");
      eof = true;
      break;
    }
    if (tok.type == token_closebrace) {
      closed = true;
      break;
    }
    parse_dotoken(out, tok);
    if (loopflow == 2) {
      more = false;
      break;
    }
    if (loopflow == 1) break;
  }
  // Cleared here so that an @last meant for this loop does not also end the loop around it.
  loopflow = 0;
  // Stored at the end, from a local, because loops nested in the body write loopclosed as well.
  loopclosed = closed;
  --loopdepth;
  --blockdepth;
  leave(false);
  return more;
}

void Parser_Impl::ignore_block() {
  if (lex.ignoreblock()) recorderror("Error, expected { block }");
}

// Here true means success, unlike in getparamlist. tok is then the first token behind the "(",
// which for an empty list is already the ")".
bool Parser_Impl::openparams(TokenType& tok) {
  (void)getnextstrict(tok);
  if (tok.type != token_openparen) {
    recorderror("Syntax error, parameters must be enclosed in parenthesis", &tok);
    return false;
  }
  (void)getnextstrict(tok);
  return true;
}

// True on failure, with a message recorded unless the run was stopped or the list is full. values
// always becomes an array first, dropping what it held, and after a failure may contain the values
// read before the error. Lists of a simple form are replayed from the memo, the rest are parsed.
bool Parser_Impl::getparamlist(Object& values) {
  values.settype(Object::type_array);
  if (const TokenMemo::ParamList* plain = plainlist()) return replaylist(*plain, values);
  TokenType tok;
  if (!openparams(tok)) return true;
  return getparamlist(values, tok);
}

// Finds or builds the compiled form of the list at the lexer's position, or returns null when it
// must be parsed. Plain means names, strings and integers separated by commas, each with at most
// one comparison: (a, "x", n == 3) gives three values, the last one compared. (a + 1) is not
// plain, since neither a comparison nor a comma follows the operand. The lexer ends where it
// started.
const TokenMemo::ParamList* Parser_Impl::plainlist() {
  TokenMemo* memo = lex.memo();
  if (!memo) return nullptr;
  const TokenMemo::State from = lex.position();
  // A list found not to be plain is remembered as well, so a loop body does not read it ahead
  // again on each pass.
  if (const TokenMemo::ParamList* known = memo->findlist(from)) return known->plain ? known : nullptr;
  if (!memo->listroom()) return nullptr;
  // Read ahead with the same strict reads the list's parse makes, then back to where it starts.
  auto list = std::make_shared<TokenMemo::ParamList>();
  TokenType tok;
  lex.getstricttoken(tok);
  bool plain = tok.type == token_openparen;
  if (plain) {
    lex.getstricttoken(tok);
    list->afterfirst = lex.position();
    const auto operand = [](const TokenType& t) {
      return t.type == token_id || t.type == token_string || t.type == token_integer;
    };
    while (tok.type != token_closeparen) {
      if (!operand(tok) || list->values.size() >= TokenMemo::kMaxListValues) {
        plain = false;
        break;
      }
      TokenMemo::ParamList::Value value;
      // The state behind each operand is kept so that, on replay, names are looked up and errors
      // recorded with the line counter an ordinary parse would have there.
      value.left = TokenMemo::ParamList::Operand{tok.type, tok.value, lex.position()};
      lex.getstricttoken(tok);
      if (tok.type == token_relop) {
        value.compared = true;
        value.relation = tok;
        value.afterrelation = lex.position();
        lex.getstricttoken(tok);
        if (!operand(tok)) {
          plain = false;
          break;
        }
        value.right = TokenMemo::ParamList::Operand{tok.type, tok.value, lex.position()};
        lex.getstricttoken(tok);
      }
      list->values.push_back(std::move(value));
      if (tok.type == token_closeparen) break;
      if (tok.type != token_comma) {
        plain = false;
        break;
      }
      lex.getstricttoken(tok);
    }
    list->end = lex.position();
  }
  lex.moveto(from);
  list->plain = plain;
  // An entry that is not plain serves just as a negative answer; its half-read values are of no
  // use.
  if (!plain) list->values.clear();
  memo->addlist(from, list);
  // The one kept, when kept as plain; the memo holds it from here on.
  const TokenMemo::ParamList* kept = memo->findlist(from);
  return kept && kept->plain ? kept : nullptr;
}

bool Parser_Impl::replaylist(const TokenMemo::ParamList& list, Object& values) {
  // As openparams, getparamlist and paramvalues: nesting entered behind the first token, each
  // value taken with the lexer behind its token, as the expression levels take it.
  lex.moveto(list.afterfirst);
  // Refused lists count as failed, just as in getparamlist.
  if (!enter(false)) return true;
  auto& members = values.array();
  for (const TokenMemo::ParamList::Value& v : list.values) {
    auto value = std::make_shared<Object>();
    operand(v.left, *value);
    members.push_back(value);
    if (!v.compared) continue;
    lex.moveto(v.afterrelation);
    if (value->gettype() != Object::type_scalar) {
      // A value that is no text is not compared: the comparison stands where a comma belongs.
      recorderror("Syntax error, expected comma or close parenthesis", &v.relation);
      leave(false);
      return true;
    }
    Object right;
    operand(v.right, right);
    *value = relation(v.relation.value, *value, right);
  }
  lex.moveto(list.end);
  leave(false);
  return false;
}

// Evaluates one operand. Literals give their text. A name gives a one-level copy of its value, or
// the empty text when there is no such value or the copy would exceed the budget.
void Parser_Impl::operand(const TokenMemo::ParamList::Operand& o, Object& value) {
  lex.moveto(o.after);
  if (o.type != token_id) {
    value = o.text;
    return;
  }
  const Object::PtrType found = symbols->impl().getobjectforget(o.text);
  if (found && charge(*found)) {
    value = *found;
  } else {
    value = "";
  }
}

bool Parser_Impl::getparamlist(Object& values, TokenType& tok) {
  // Calls in arguments nest without a processor of their own.
  if (!enter(false)) return true;
  const bool failed = paramvalues(values, tok);
  leave(false);
  return failed;
}

// Each round starts with the first token of a value in tok. parse_level0 turns that token into the
// value and hands back the token after it. For (a, b) the first round stores a and gets the comma,
// the second stores b and gets the ")", which ends the list with success.
bool Parser_Impl::paramvalues(Object& values, TokenType& tok) {
  for (;;) {
    if (tok.type == token_closeparen || tok.type == token_eof) return false;
    auto value = std::make_shared<Object>(std::move(tok));
    Object next = parse_level0(*value);
    values.array().push_back(std::move(value));
    if (next.gettype() != Object::type_token) {
      // Only a unary operator hands back a value in place of the token after it.
      recorderror("Syntax error, expected comma or close parenthesis");
      return true;
    }
    tok = std::move(next.token());
    if (tok.type == token_closeparen) return false;
    if (tok.type != token_comma) {
      recorderror("Syntax error, expected comma or close parenthesis", &tok);
      return true;
    }
    (void)getnextstrict(tok);
  }
}

// Reads lists whose first entry is a name to act on, not a value: @set(x, 1, 2) gives id "x" and
// two values. With nothing after the id, tok is already the ")" and values stays empty.
bool Parser_Impl::getidparamlist(std::string& id, Object& values) {
  values.settype(Object::type_array);
  TokenType tok;
  if (!openparams(tok)) return true;
  if (tok.type != token_id) {
    recorderror("Syntax error, expected id", &tok);
    return true;
  }
  id = tok.value;
  (void)getnextstrict(tok);
  if (tok.type == token_comma) (void)getnextstrict(tok);
  return getparamlist(values, tok);
}

// Collects names as written, without looking them up, because @pop needs the variables themselves.
// True on failure; names may then hold those read before the error.
bool Parser_Impl::getidlist(std::vector<std::string>& names) {
  TokenType tok;
  (void)getnextstrict(tok);
  if (tok.type != token_openparen) {
    recorderror("Syntax error, parameters must be enclosed in parenthesis", &tok);
    return true;
  }
  for (;;) {
    (void)getnextstrict(tok);
    if (tok.type == token_closeparen || tok.type == token_eof) return false;
    if (tok.type != token_id) {
      recorderror("Syntax error, expected id", &tok);
      return true;
    }
    names.push_back(tok.value);
    (void)getnextstrict(tok);
    if (tok.type == token_closeparen) return false;
    if (tok.type != token_comma) {
      recorderror("Syntax error, expected comma or close parenthesis", &tok);
      return true;
    }
  }
}

// left falls by one per member looked at. With 100 units remaining and 30 members seen, left is 70
// and 30 are charged. When all 100 are used, 101 are charged, which goes over the limit and stops
// the run. True is also the answer then, so callers refuse the assignment.
bool Parser_Impl::wouldcycle(Object& target, Object& source) {
  // The members looked at count for the run like copied ones.
  const unsigned long long before = state->copied < kMaxCopied ? kMaxCopied - state->copied : 0;
  unsigned long long left = before;
  const bool cycle = Object::wouldcycle(target, source, &left);
  if (!charge(left == 0 ? before + 1 : before - left)) return true;
  return cycle;
}

// The price of the copy is paid first; a run that cannot afford it does not start the search for a
// cycle.
bool Parser_Impl::admit(Object& target, Object& source) { return charge(source) && !wouldcycle(target, source); }

// On false the target keeps its old value. Callers turn that into their own message.
bool Parser_Impl::assign(Object& target, Object& source) {
  if (!admit(target, source)) return false;
  target = source;
  return true;
}

// Evaluates a condition for @if, @elsif and @while. The first value must be a text, and its number
// decides: "0" is not taken, "5" is. Further values bring a warning and are ignored.
Parser_Impl::Cond Parser_Impl::parse_ifexpr() {
  Object values;
  if (getparamlist(values)) return Cond::failed;
  auto& list = values.array();
  if (list.empty()) {
    recorderror("Syntax error, expected expression");
    return Cond::failed;
  }
  if (list.size() > 1) recorderror("Warning: extra parameters ignored");
  if (list[0]->gettype() != Object::type_scalar) {
    recorderror("Error: Excpected scalar expression");
    return Cond::failed;
  }
  return str2num(list[0]->scalar()) != 0 ? Cond::taken : Cond::nottaken;
}

void Parser_Impl::parse_if(std::string* out) {
  bool taken = false;
  Cond c = parse_ifexpr();
  if (c == Cond::taken) {
    parse_block(out);
    taken = true;
  } else if (c == Cond::nottaken) {
    ignore_block();
  }
  for (;;) {
    // Position, line and column belong together: seeking moves the position alone. They are taken
    // before looking ahead because the strict read skips whitespace and comments, and whitespace
    // after the block is output when no @elsif or @else follows.
    const size_t pos = lex.index();
    const unsigned line = lex.getlineno(), column = lex.getcolumn();
    TokenType tok;
    (void)getnextstrict(tok);
    if (tok.type == token_elsif) {
      if (taken) {
        // The parameters of an @elsif behind a taken branch are still evaluated, since that is how
        // the lexer gets past them; their values are dropped.
        Object discarded;
        (void)getparamlist(discarded);
        ignore_block();
        continue;
      }
      c = parse_ifexpr();
      if (c == Cond::taken) {
        parse_block(out);
        taken = true;
      } else if (c == Cond::nottaken) {
        ignore_block();
      }
      continue;
    }
    if (tok.type == token_else) {
      if (taken) {
        ignore_block();
      } else {
        parse_block(out);
      }
      return;
    }
    lex.restore(pos, line, column);
    return;
  }
}

void Parser_Impl::parse_foreach(std::string* out) {
  // Without a name before the parameter list, the items are reached as ".".
  std::string name = ".";
  {
    const size_t pos = lex.index();
    const unsigned line = lex.getlineno(), column = lex.getcolumn();
    TokenType tok;
    (void)getnextstrict(tok);
    if (tok.type == token_id) {
      name = tok.value;
    } else {
      lex.restore(pos, line, column);
    }
  }
  Object values;
  if (getparamlist(values)) return;
  const Object::PtrType target = symbols->impl().getobjectforset(name);
  if (!target) {
    recorderror("Invalid identifier");
    ignore_block();
    return;
  }
  // The start of the body. Every further item, and the final skip of the body, begins from here.
  const size_t start = lex.index();
  const unsigned line = lex.getlineno(), column = lex.getcolumn();
  lex.memoize();

  // The items, arrays flattened one level; the body may change the arrays meanwhile.
  std::vector<Object::PtrType> items;
  const auto& list = values.array();
  // A lone empty text means no items, and a name without a value reads as exactly that. So a loop
  // over an unset variable runs zero times, not once.
  const bool oneempty = list.size() == 1 && list[0]->gettype() == Object::type_scalar && list[0]->scalar().empty();
  if (!oneempty) {
    for (const auto& v : list) {
      // With a holding 1 and 2, the list (a, "x") gives the items 1, 2 and "x". An array inside a
      // stays one item. Null members are replaced by objects of kind none, so the loop below can
      // dereference each item.
      if (v->gettype() == Object::type_array) {
        for (const auto& m : v->array()) items.push_back(m ? m : std::make_shared<Object>());
      } else {
        items.push_back(v);
      }
    }
  }
  // A plain name is bound to each item in place of a copy; it reads the same.
  const LoopBinding binding(symbols->impl(), name, target, plainname(name));
  for (const auto& item : items) {
    if (!step()) break;
    // Charged and checked for cycles even when the item is merely bound, so the cost of a loop
    // does not depend on the form of its variable's name.
    if (!admit(*target, *item)) {
      recorderror("Invalid identifier");
      break;
    }
    if (!binding.rebind(item)) *target = *item;
    const unsigned long refusals = state->refusals;
    bool eof = false;
    const bool more = parse_loopblock(out, eof);
    // A body refused for its nesting would be refused again on every further item; the lexer
    // stands past it already, where scanning it once more would cost its length per level.
    if (state->refusals != refusals && loopclosed) return;
    lex.restore(start, line, column);
    if (!more || eof || state->refusals != refusals) break;
  }
  // Skips the body once, with the lexer back at its start. This covers an empty item list, the
  // normal end, @last and a stopped run alike.
  ignore_block();
}

void Parser_Impl::parse_while(std::string* out) {
  // The start of the condition, not of the body: each pass goes back here so the condition is
  // evaluated afresh. start, taken further down, marks the body.
  const size_t pos = lex.index();
  const unsigned line = lex.getlineno(), column = lex.getcolumn();
  lex.memoize();
  for (;;) {
    const Cond c = parse_ifexpr();
    if (c == Cond::failed) return;
    if (c == Cond::nottaken) {
      ignore_block();
      return;
    }
    const size_t start = lex.index();
    const unsigned startline = lex.getlineno(), startcolumn = lex.getcolumn();
    // The count lives in the shared run state, so it covers all @while loops of the run together,
    // including those in macros and included files. The message is recorded for the first loop
    // that meets the limit; later ones just skip their body.
    if (state->whileiterations >= kMaxWhileIterations) {
      if (!state->whilereported) {
        state->whilereported = true;
        recordlimit("Error: @while stopped after " + num2str(static_cast<long long>(kMaxWhileIterations)) +
                    " iterations");
      }
      ignore_block();
      return;
    }
    ++state->whileiterations;
    if (!step()) {
      ignore_block();
      return;
    }
    const unsigned long refusals = state->refusals;
    bool eof = false;
    const bool more = parse_loopblock(out, eof);
    // A body refused for its nesting would be refused again on every further iteration; the
    // lexer stands past it already.
    if (state->refusals != refusals && loopclosed) return;
    if (!more || state->refusals != refusals) {
      // @last leaves the lexer inside the body: the rest of it is skipped, not output.
      lex.restore(start, startline, startcolumn);
      ignore_block();
      return;
    }
    if (eof) return;
    if (lex.seek(pos)) {
      recorderror("Parser internal error in @while");
      return;
    }
    lex.setlineno(line);
    lex.setcolumn(column);
  }
}

// No value stores the empty text, one value is stored as it is, and several become an array:
// @set(a, 1, 2) makes a an array of two.
void Parser_Impl::parse_set() {
  std::string id;
  Object values;
  if (getidparamlist(id, values)) return;
  auto& list = values.array();
  if (list.empty()) {
    (void)symbols->set(id, std::string());
    return;
  }
  const Object::PtrType target = symbols->impl().getobjectforset(id);
  // assign refuses a value through which the target would reach itself, and a copy beyond the
  // budget.
  if (!target || !assign(*target, list.size() == 1 ? *list[0] : values)) recorderror("Invalid symbol");
}

// The values are evaluated, with whatever that does, even when the variable already has content;
// just the assignment depends on it being empty.
void Parser_Impl::parse_setif() {
  std::string id;
  Object values;
  if (getidparamlist(id, values)) return;
  auto& list = values.array();
  if (list.empty() || !symbols->empty(id)) return;
  const Object::PtrType target = symbols->impl().getobjectforset(id);
  if (!target || !assign(*target, list.size() == 1 ? *list[0] : values)) recorderror("Invalid symbol");
}

void Parser_Impl::parse_unset() {
  std::string id;
  Object values;
  if (getidparamlist(id, values)) return;
  if (!values.array().empty()) recorderror("Warning: @unset takes only an id parameter");
  (void)symbols->unset(id);
}

void Parser_Impl::parse_push() {
  std::string id;
  Object values;
  if (getidparamlist(id, values)) return;
  const Object::PtrType target = symbols->impl().getobjectforset(id);
  if (!target) {
    recorderror("Invalid symbol");
    return;
  }
  auto& list = values.array();
  // A new object, so the pushed member is separate from the variable it came from. Without a value
  // an empty text is pushed; several values are pushed as one array.
  auto member = std::make_shared<Object>("");
  if (list.size() == 1) {
    *member = *list[0];
  } else if (list.size() > 1) {
    *member = values;
  }
  // target will hold member itself, so the question is whether target can be reached from member.
  // member is new and nothing else refers to it, so looking through its members is enough.
  if (!charge(*member) || wouldcycle(*target, *member)) {
    recorderror("Invalid symbol");
    return;
  }
  // array() turns a target of another kind into an empty array first, dropping its old value.
  target->array().push_back(std::move(member));
}

void Parser_Impl::parse_pop() {
  std::vector<std::string> names;
  if (getidlist(names)) return;
  if (names.size() != 2) {
    recorderror("@pop takes destination and array parameters");
    return;
  }
  const Object::PtrType dest = symbols->impl().getobjectforset(names[0]);
  if (!dest) {
    recorderror("Invalid symbol in first parameter");
    return;
  }
  const Object::PtrType source = symbols->impl().getobjectforchange(names[1]);
  if (!source) {
    *dest = "";
    recorderror("Invalid symbol in second parameter`");
    return;
  }
  if (source->gettype() != Object::type_array) {
    *dest = "";
    recorderror("Second parameter must be an array");
    return;
  }
  auto& members = source->array();
  if (members.empty()) {
    *dest = "";
    recorderror("Error: @pop from an empty array");
    return;
  }
  // Held in a pointer of its own before pop_back, because the array may be its last holder.
  Object::PtrType last = members.back() ? members.back() : std::make_shared<Object>();
  members.pop_back();
  if (!assign(*dest, *last)) {
    // The destination refused the value, so it goes back to the end and the array keeps its
    // length.
    members.push_back(std::move(last));
    recorderror("Invalid symbol in first parameter");
  }
}

void Parser_Impl::parse_keys() {
  std::string id;
  Object values;
  if (getidparamlist(id, values)) return;
  auto& list = values.array();
  if (list.size() != 1) {
    recorderror("@keys takes two arguments");
    return;
  }
  const Object::PtrType dest = symbols->impl().getobjectforset(id);
  if (!dest) {
    recorderror("Invalid symbol");
    return;
  }
  Object& hash = *list[0];
  // list[0] is a separate object with its own map, so the destination can be the variable the hash
  // came from. The destination is an empty array even when the second argument turns out to be no
  // hash.
  dest->settype(Object::type_array);
  if (hash.gettype() != Object::type_hash) {
    recorderror("Expected hash as second argument");
    return;
  }
  if (!charge(hash)) return;
  auto& keys = dest->array();
  // Keys come in string order: "10" stands before "9".
  for (const auto& entry : hash.hash()) keys.push_back(std::make_shared<Object>(entry.first));
}

// Sets path and returns true when name can be included. Directories are tried in the order they
// were added and the first match wins; one that does not exist, or whose candidate fails a test,
// is passed over.
bool Parser_Impl::findinclude(const std::string& name, std::string& path) {
  if (includepaths->empty()) {
    // A processor without include directories reads the name as it stands.
    Buffer probe(name.c_str());
    if (probe.size() == 0) return false;
    path = name;
    return true;
  }
  if (name.empty() || name[0] == '/') return false;
  for (const std::string& dir : *includepaths) {
    const std::string root = canonical(dir);
    if (root.empty()) continue;
    const std::string file = canonical(dir + "/" + name);
    if (file.empty()) continue;
    // The slash at the end matters: with root /t/a, the file /t/ab/x would match "/t/a" but not
    // "/t/a/". Both paths are canonical by now, so a name with ".." or a link that leads out of
    // the directory fails the comparison. The root "/" already ends in a slash.
    const std::string prefix = root == "/" ? root : root + "/";
    if (file.compare(0, prefix.size(), prefix) != 0 || !nonemptyfile(file)) continue;
    path = file;
    return true;
  }
  return false;
}

// Reads a list that must hold exactly one text. True means success here, and value is set just in
// that case.
bool Parser_Impl::onestring(const char* countmessage, const char* kindmessage, std::string& value) {
  Object values;
  if (getparamlist(values)) return false;
  auto& list = values.array();
  if (list.size() != 1) {
    recorderror(countmessage);
    return false;
  }
  if (list[0]->gettype() != Object::type_scalar) {
    recorderror(kindmessage);
    return false;
  }
  value = list[0]->scalar();
  return true;
}

void Parser_Impl::runchild(Parser_Impl& child, bool allerrors, const std::function<void(Parser_Impl&)>& body) {
  {
    // Closed before the messages are joined, so the table has its former renderer back by then.
    RendererScope scope(*child.symbols, &child);
    body(child);
  }
  const auto& joining = allerrors ? child.errors : child.limits;
  // Joined through adderror and not recorderror: the entries already carry their line, and
  // recorderror stays silent once the run is stopped, which would lose the message saying why.
  for (const std::string& entry : joining) {
    if (entry == kMoreErrors) {
      if (!moreerrors) adderror(entry, true);
      moreerrors = true;
      continue;
    }
    adderror(entry, std::find(child.limits.begin(), child.limits.end(), entry) != child.limits.end());
  }
  // Handed on so that the parent's own parent receives them too, up to the top processor.
  limits.insert(limits.end(), child.limits.begin(), child.limits.end());
}

void Parser_Impl::parse_include(std::string* out) {
  std::string name;
  if (!onestring("Error: @include takes exactly 1 parameter", "Error: @include excpects string", name)) return;
  std::string path;
  if (!findinclude(name, path)) {
    recorderror("File Error: Could not read " + name);
    return;
  }
  const std::shared_ptr<const CachedTemplate> cached = templatecache().get(path);
  if (!cached) {
    recorderror("File Error: Could not read " + name);
    return;
  }
  // The buffer reads the cached text, and cached is held until the child has finished.
  Buffer buf(cached->text.data(), cached->text.size());
  buf.setname(path.c_str());
  buf.setmemo(cached->memo);
  if (!enter(true)) return;
  // The child works on the same table, so variables set in the included file remain set
  // afterwards. It writes straight to out, so what it wrote before an error stays in the output,
  // and all its messages join the includer's.
  auto child = std::make_unique<Parser_Impl>(*this, buf, *symbols);
  runchild(*child, true, [out](Parser_Impl& c) { c.parse_main(out); });
  leave(true);
}

void Parser_Impl::parse_includetext(std::string* out) {
  std::string name;
  if (!onestring("Error: @includetext takes exactly 1 parameter", "Error: @include excpects string", name)) return;
  std::string path;
  std::ifstream in;
  if (findinclude(name, path)) in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    recorderror("File Error: Could not read " + name);
    return;
  }
  // Placed after the open, so a syntax check still reports a file that cannot be read.
  if (!out) return;
  char chunk[Buffer::kChunkSize];
  // The last, short read fails but leaves its bytes counted in gcount. A file 10 bytes longer than
  // a chunk gives one full read, one failed read with 10 bytes, then one with 0, which ends the
  // loop.
  while (!state->stopped && (in.read(chunk, sizeof chunk) || in.gcount() > 0)) {
    emit(out, std::string(chunk, static_cast<size_t>(in.gcount())));
  }
}

// Reads a declaration such as @macro(greet, who) { ... } and stores it under its name, replacing
// an earlier macro of that name. The body is kept as text and is not run or checked until a call.
void Parser_Impl::parse_macro() {
  if (blockdepth > 0) {
    recorderror("Macro may not be defined in sub-block");
    return;
  }
  TokenType tok;
  if (getnextstrict(tok)) return;
  if (tok.type != token_openparen) {
    recorderror("Expected macro declaration");
    return;
  }
  if (getnextstrict(tok)) return;
  if (tok.type != token_id) {
    recorderror("Macro requires name parameter");
    return;
  }
  Macro macro;
  const std::string name = tok.value;
  (void)getnextstrict(tok);
  while (tok.type == token_comma) {
    (void)getnextstrict(tok);
    if (tok.type != token_id) {
      recorderror("Syntax error, expected identifier", &tok);
      return;
    }
    // A parameter is bound as a plain name, so one with a subscript or a substitution is refused.
    if (tok.value.find_first_of("{[") != std::string::npos) {
      recorderror("Syntax error, invalid parameter name", &tok);
      return;
    }
    macro.params.push_back(tok.value);
    (void)getnextstrict(tok);
    if (tok.type != token_comma && tok.type != token_closeparen) {
      recorderror("Syntax error, expected comma or close parenthesis", &tok);
      return;
    }
  }
  if (tok.type == token_eof) {
    recorderror("Unexpected end of file");
    return;
  }
  if (tok.type != token_closeparen) {
    recorderror("Expected close parenthesis", &tok);
    return;
  }
  if (lex.getblock(macro.body, macro.line)) {
    recorderror("Expected macro body {}");
    return;
  }
  // The memo stays with the macro, so later calls can reuse the tokens of the first. Its size must
  // match that of the buffer user_macro makes from the body, which counts the terminating NUL.
  macro.memo = std::make_shared<TokenMemo>(macro.body.size() + 1, false);
  (*macros)[name] = std::make_shared<const Macro>(std::move(macro));
}

// Arguments are evaluated before the parameters are bound, so they see the caller's variables. The
// call's first character is cut off for the lookup: "@greet" finds "greet".
void Parser_Impl::user_macro(std::string* out, const TokenType& tok) {
  Object args;
  if (getparamlist(args)) return;
  const auto found = macros->find(tok.value.substr(1));
  if (found == macros->end()) {
    recorderror("Undefined macro: " + tok.value);
    return;
  }
  // Held: an include in the body may redefine the macro while it runs.
  const std::shared_ptr<const Macro> held = found->second;
  const Macro& macro = *held;
  if (!enter(true)) return;
  // The parameters are bound to the argument values themselves, fresh objects of this call,
  // and hide any variable of the same name until the call ends.
  Symbols_Impl& table = symbols->impl();
  const BindingScope scope(table);
  auto& given = args.array();
  // Missing arguments become empty texts and surplus ones are ignored: a macro with parameters a
  // and b called with one value gets it in a, and "" in b.
  for (size_t i = 0; i < macro.params.size(); ++i) {
    if (i < given.size()) {
      (void)charge(*given[i]);
      table.bind(macro.params[i], std::move(given[i]));
    } else {
      table.bind(macro.params[i], std::make_shared<Object>(""));
    }
  }
  {
    auto bufp = std::make_unique<Buffer>(macro.body.c_str(), macro.body.size() + 1);
    Buffer& buf = *bufp;
    buf.setmemo(macro.memo);
    auto child = std::make_unique<Parser_Impl>(*this, buf, *symbols);
    child->lex.setlineno(macro.line);
    // The body's own messages are dropped; a limit it ran into is not.
    runchild(*child, false, [out](Parser_Impl& c) { c.parse_block(out); });
  }
  leave(true);
}

// "@name" and "name" find the same function; null when there is none.
ParserFunction Parser_Impl::userfunction(const std::string& name) const {
  const std::string key = !name.empty() && name[0] == '@' ? name.substr(1) : name;
  const auto found = functions->find(key);
  return found == functions->end() ? nullptr : found->second;
}

// Functions go first: a macro with the name of a registered function is not reached by a call.
void Parser_Impl::usercall(std::string* out, const TokenType& tok) {
  if (const ParserFunction function = userfunction(tok.value)) {
    userfunc(out, tok, function);
  } else {
    user_macro(out, tok);
  }
}

void Parser_Impl::userfunc(std::string* out, const TokenType& tok, ParserFunction function) {
  Object args;
  // Must come before the stream is cleared: evaluating the arguments may call other functions,
  // which write to the same shared stream and have to be done with it.
  if (getparamlist(args)) return;
  // The call's name without its first character names the function called.
  if (tok.value.empty()) return;
  if (tok.value[0] != '@') {
    const auto found = functions->find(tok.value.substr(1));
    if (found == functions->end()) return;
    function = found->second;
  }
  // The function writes into a buffer first, so that what it writes counts for the run.
  if (!*functionout) *functionout = std::make_unique<FunctionOut>();
  FunctionOut& os = **functionout;
  // Each call starts as on a fresh stream.
  os.text().clear();
  os.clear();
  // Flags, precision 6, width 0 and the blank fill are the defaults of a new stream; without this
  // a function that sets hex or a precision would change the output of the next one.
  os.flags(std::ios_base::skipws | std::ios_base::dec);
  os.precision(6);
  os.width(0);
  os.fill(' ');
  try {
    // true from the function means failure. Exceptions become messages here, so they do not unwind
    // the processor past its leave calls. Text written before a failure is still output below.
    if (function(os, args)) recorderror("Error reported by function " + tok.value + "()");
  } catch (const std::exception& e) {
    recorderror("EXCEPTION caused by function " + tok.value + "():" + e.what());
  } catch (...) {
    recorderror("EXCEPTION caused by function " + tok.value + "()");
  }
  emit(out, os.text());
}

void Parser_Impl::parse_using() {
  std::string ignored;
  (void)onestring("Error: @using takes exactly 1 parameter", "Error: @using excpects string", ignored);
}

// The public front.

Parser::Parser(const char* filename) {
  // A regular file comes from the cache; anything else is read as it streams.
  std::unique_ptr<Buffer> buf;
  if (const std::shared_ptr<const CachedTemplate> cached =
          filename ? templatecache().get(filename) : nullptr) {
    buf = std::make_unique<Buffer>(cached->text.data(), cached->text.size());
    buf->setname(filename);
    buf->setmemo(cached->memo);
  } else {
    buf = std::make_unique<Buffer>(filename);
  }
  // Taken before buf is moved from; the buffer itself stays where it is on the heap.
  Buffer& b = *buf;
  impl_ = std::make_unique<Parser_Impl>(b, std::move(buf));
}

// The run works on the processor's own table, filled from the given one.
Parser::Parser(const char* filename, const Symbols& symbols) : Parser(filename) { impl_->ownsymbols->copy(symbols); }

Parser::Parser(const char* memory, unsigned long size) {
  auto buf = std::make_unique<Buffer>(memory, static_cast<size_t>(size));
  Buffer& b = *buf;
  impl_ = std::make_unique<Parser_Impl>(b, std::move(buf));
}

Parser::Parser(const char* memory, unsigned long size, const Symbols& symbols) : Parser(memory, size) {
  impl_->ownsymbols->copy(symbols);
}

// The buffer is not owned here and has to outlive the parser.
Parser::Parser(Buffer& buffer) : impl_(std::make_unique<Parser_Impl>(buffer, nullptr)) {}

Parser::Parser(Buffer& buffer, const Symbols& symbols) : Parser(buffer) { impl_->ownsymbols->copy(symbols); }

Parser::~Parser() = default;

// Returns what was output even when errors occurred; geterrorcount and geterrorlist tell whether
// any did.
std::string Parser::run() {
  impl_->errors.clear();
  impl_->limits.clear();
  std::string out;
  (void)impl_->pass1(&out);
  return out;
}

// True when errors were recorded; the output is written in either case.
bool Parser::run(std::ostream& os) {
  // The output is gathered in one string and written once.
  const std::string out = run();
  os.write(out.data(), static_cast<std::streamsize>(out.size()));
  return !impl_->errors.empty();
}

// Runs the template in full, with its assignments, function calls and limits; just the output is
// dropped. True when there are errors.
bool Parser::syntax() { return impl_->pass1(nullptr); }

unsigned int Parser::geterrorcount() const {
  const size_t n = impl_->errors.size();
  return n > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(n);
}

// Copies the list and returns true when it is not empty.
bool Parser::geterrorlist(std::vector<std::string>& errlist) {
  errlist = impl_->errors;
  return !errlist.empty();
}

// Adding a directory changes how findinclude works: names are then looked for below the listed
// directories instead of being read as they stand. A null or empty dir counts as an entry too,
// though it matches no file.
void Parser::addincludepath(const char* dir) { impl_->ownincludepaths.push_back(dir ? dir : ""); }

// True on failure: a null argument, or a name already taken, in which case the earlier function
// stays. Lookups drop a leading "@", so the name has to be given without it.
bool Parser::addfunction(const char* name, ParserFunction function) {
  if (!name || !function) return true;
  return !impl_->ownfunctions.emplace(name, function).second;
}

// Renders text with a parser of its own and returns just the output; recorded errors go away with
// the parser. A null symbols means starting from the parser's own new table.
std::string eval(const std::string& text, const Symbols* symbols) {
  if (symbols) {
    Parser p(text.c_str(), text.size(), *symbols);
    return p.run();
  }
  Parser p(text.c_str(), text.size());
  return p.run();
}

}  // namespace TPT
