#pragma once
// The template processor's implementation: directives, blocks, parameter lists, expressions and
// the nested processors of @include, macro calls and rendered names.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "template_engine/lex.h"
#include "template_engine/parser.h"
#include "template_engine/symbols.h"
#include "template_engine/symbols_impl.h"

namespace TPT {

struct Macro {
  std::vector<std::string> params;
  unsigned int line = 0;  // the line the body starts on
  std::string body;       // with its outer braces
  // The body's compiled form, shared by every call.
  std::shared_ptr<TokenMemo> memo;
};

// The generator state of @rand.
struct RandomState {
  bool seeded = false;
  uint32_t x = 0, y = 0, z = 0, w = 0, c = 0;
};
// Seeds from a process id and a time in seconds.
void random32seed(RandomState& state, uint32_t pid, uint32_t seconds);
// The next number of a seeded state.
uint32_t random32next(RandomState& state);

// Shared: a call keeps its macro while an include in the body redefines it.
typedef std::map<std::string, std::shared_ptr<const Macro>> MacroMap;
typedef std::map<std::string, ParserFunction> FunctionMap;

// Where functions write: one text kept between calls, so a call costs no stream of its own.
class FunctionBuffer : public std::streambuf {
 public:
  std::string text;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    text.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<size_t>(n));
    return n;
  }
};

struct FunctionBufferBase {
  FunctionBuffer buffer;
};

class FunctionOut : private FunctionBufferBase, public std::ostream {
 public:
  FunctionOut() : std::ostream(&buffer) {}
  std::string& text() { return buffer.text; }
};

// Registers the built-in functions into a map.
void installfuncs(FunctionMap& functions);

class Parser_Impl : public Renderer {
 public:
  typedef Token<TokenTypes> TokenType;

  // Processors nested inside one another: includes, macro calls, rendered names and subscripts.
  static constexpr unsigned kMaxNestedProcessors = 32;
  // Nested processors, blocks, parameter lists and parentheses together along one chain of
  // processors; keeps the stack bounded whatever the template.
  static constexpr unsigned kMaxNesting = 64;
  // @while iterations in one run, all loops and nested processors together.
  static constexpr unsigned long kMaxWhileIterations = 20000;
  // Loop iterations of both kinds and nested processors in one run; past it the run stops.
  static constexpr unsigned long kMaxRunSteps = 30000;
  // Members of containers and units of text copied or written in one run; past it the run
  // stops. Bounds the memory and time a template can take by copying values it builds.
  static constexpr unsigned long long kMaxCopied = 2000000;
  static constexpr size_t kTextUnit = 16;  // bytes of text counted as one member
  // Messages one error list keeps; past it one "more errors" line stands for the rest (the
  // messages of the limits above are always kept).
  static constexpr size_t kMaxListedErrors = 50;

  // A top-level processor on buf; owned, when given, is that buffer and is kept.
  Parser_Impl(Buffer& buf, std::unique_ptr<Buffer> owned);
  // A nested processor on buf sharing the parent's variables (symbols), macros, functions,
  // include paths and limits.
  Parser_Impl(Parser_Impl& parent, Buffer& buf, Symbols& symbols);
  ~Parser_Impl() override;

  bool pass1(std::string* out);

  // Renders a name or subscript for the symbol table with a nested processor.
  bool render(const std::string& text, Symbols& symbols, std::string& out) override;

  // The state shared by a processor and everything nested in it.
  struct RunState {
    unsigned nesting = 0;
    unsigned processors = 0;
    unsigned long whileiterations = 0;
    unsigned long steps = 0;
    unsigned long long copied = 0;
    unsigned long refusals = 0;  // blocks and processors refused for their nesting
    bool nestingreported = false;
    bool whilereported = false;
    bool stopped = false;  // a budget of the run is spent: everything ends
  };

  std::unique_ptr<Buffer> ownedbuffer;
  Lex lex;
  unsigned int blockdepth = 0;
  unsigned int loopdepth = 0;
  std::unique_ptr<Symbols> ownsymbols;  // none in a nested processor, which never consults it
  Symbols* symbols;
  MacroMap ownmacros;
  MacroMap* macros;
  FunctionMap ownfunctions;
  FunctionMap* functions;
  std::vector<std::string> errors;
  bool moreerrors = false;  // errors holds the "more errors" line
  std::vector<std::string> ownincludepaths;
  std::vector<std::string>* includepaths;
  // Where functions write, one stream for a processor and everything nested in it.
  std::unique_ptr<FunctionOut> ownfunctionout;
  std::unique_ptr<FunctionOut>* functionout;
  RandomState random;
  int loopflow = 0;  // 0 none, 1 @next, 2 @last seen in a nested block
  bool loopclosed = false;  // the last parse_loopblock ended at its body's closing brace

  // Messages of the limits above, each recorded once a run; they reach the outermost list from
  // any nested processor.
  std::vector<std::string> limits;

 private:
  enum class Cond { taken, nottaken, failed };

  void parse_main(std::string* out);
  void parse_dotoken(std::string* out, TokenType& tok);
  void parse_block(std::string* out);
  // True to go on with the loop. eof is set when the body ran into the end of the input.
  bool parse_loopblock(std::string* out, bool& eof);
  void ignore_block();
  void recorderror(const std::string& message, const TokenType* tok = nullptr);
  void recordlimit(const std::string& message);
  // Appends one entry within the list's bound; `always` for the messages of the limits.
  void adderror(std::string entry, bool always);
  bool getnextstrict(TokenType& tok);
  // Reads "(" and the token after it into tok; false, with the error recorded, without "(".
  bool openparams(TokenType& tok);
  bool getparamlist(Object& values);
  bool getparamlist(Object& values, TokenType& tok);
  // The compiled form of the parameter list ahead when it is plain (see TokenMemo::ParamList),
  // reading it ahead once when the text's memo has none yet; the lexer does not move.
  const TokenMemo::ParamList* plainlist();
  // Evaluates a plain list as getparamlist does, with the lexer standing where that would.
  bool replaylist(const TokenMemo::ParamList& list, Object& values);
  // One operand of a plain list, taken as the expression levels take a lone token.
  void operand(const TokenMemo::ParamList::Operand& o, Object& value);
  // The value of left compared with right by the operator text, both values texts.
  static Object relation(const std::string& op, Object& left, Object& right);
  bool paramvalues(Object& values, TokenType& tok);
  bool getidparamlist(std::string& id, Object& values);
  bool getidlist(std::vector<std::string>& names);

  Cond parse_ifexpr();
  void parse_if(std::string* out);
  void parse_foreach(std::string* out);
  void parse_while(std::string* out);
  void parse_set();
  void parse_setif();
  void parse_unset();
  void parse_push();
  void parse_pop();
  void parse_keys();
  void parse_include(std::string* out);
  void parse_includetext(std::string* out);
  void parse_macro();
  void user_macro(std::string* out, const TokenType& tok);
  // The host or built-in function a call names, or null.
  ParserFunction userfunction(const std::string& name) const;
  // A call: of a function when one has the name, else of a macro.
  void usercall(std::string* out, const TokenType& tok);
  void userfunc(std::string* out, const TokenType& tok, ParserFunction function);
  void parse_using();
  // The one scalar parameter of @include, @includetext and @using; false, with the message
  // recorded, for any other list.
  bool onestring(const char* countmessage, const char* kindmessage, std::string& value);
  // Runs body on a nested processor that renders for the table meanwhile; then its messages
  // join this list: all of them, or only those of the limits.
  void runchild(Parser_Impl& child, bool allerrors, const std::function<void(Parser_Impl&)>& body);

  // Expressions: value holds the current token; each returns the token after the expression.
  Object parse_level0(Object& value);
  Object parse_level1(Object& value);
  Object parse_level2(Object& value);
  Object parse_level3(Object& value);
  Object parse_level4(Object& value);
  Object parse_level5(Object& value);
  Object parse_level6(Object& value);
  Object parse_level7(Object& value);
  // Evaluates an expression function token into its result text; false when it is none.
  bool exprfunction(const TokenType& tok, std::string& result);
  std::string parse_compare();
  std::string parse_empty();
  std::string parse_size();
  std::string parse_rand();
  std::string parse_is(Object::obj_types kind, const char* warning);
  uint32_t random32();

  // Object::wouldcycle within the run's budget; true also once the run stops.
  bool wouldcycle(Object& target, Object& source);
  // Charges the copy of source into target; false when the run stops or target would then
  // reach itself.
  [[nodiscard]] bool admit(Object& target, Object& source);
  // Assigns a one-level copy of source to target unless target would then reach itself.
  [[nodiscard]] bool assign(Object& target, Object& source);
  // The file an include names, by the search rules; false when none is readable.
  bool findinclude(const std::string& name, std::string& path);
  // Enters one level of nesting (block, parenthesis or processor); false, with the message
  // recorded, past a limit. Every true is paired with leave().
  bool enter(bool processor);
  void leave(bool processor);
  // Counts one loop iteration or nested processor against the run's budget; false once the
  // run stops.
  bool step();
  // Counts copied or written units, or those of a value about to be copied; false once the
  // run stops.
  bool charge(unsigned long long units);
  bool charge(Object& value);
  // Writes to the output (none in syntax-check mode), counting it.
  void emit(std::string* out, const std::string& text);

  RunState ownstate;
  RunState* state;
};

}  // namespace TPT
