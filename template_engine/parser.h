#pragma once
// TPT::Parser, the template processor: copies text, substitutes ${...} from its symbol table,
// runs the directives and calls macros and functions. It never throws to its caller; every
// problem becomes one line of its error list and processing goes on.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "template_engine/buffer.h"
#include "template_engine/object.h"
#include "template_engine/symbols.h"

namespace TPT {

class Parser_Impl;

// A function callable from templates as @name(...): writes its result to the stream; true
// reports a failure, which the processor records.
typedef bool (*ParserFunction)(std::ostream& os, Object& params);

class Parser {
 public:
  // A missing or unreadable file gives empty output and no error.
  explicit Parser(const char* filename);
  Parser(const char* filename, const Symbols& symbols);
  Parser(const char* memory, unsigned long size);
  Parser(const char* memory, unsigned long size, const Symbols& symbols);
  // The buffer is the caller's and must outlive the processor.
  explicit Parser(Buffer& buffer);
  Parser(Buffer& buffer, const Symbols& symbols);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser();

  // Clears the error list and renders the template. The source is read once: a second run
  // gives empty output.
  std::string run();
  // As run(); true when the error list is not empty afterwards (warnings count).
  [[nodiscard]] bool run(std::ostream& os);
  // Processes the template without output; true when the error list is not empty. The list
  // is not cleared first.
  [[nodiscard]] bool syntax();

  unsigned int geterrorcount() const;
  // False with errlist emptied when there are no messages; else true with the messages.
  bool geterrorlist(std::vector<std::string>& errlist);

  // Directories searched, in the order added, by @include and @includetext. With at least
  // one, only regular files inside one of them are read.
  void addincludepath(const char* dir);
  // True (and nothing changed) when a function of that name exists already.
  [[nodiscard]] bool addfunction(const char* name, ParserFunction function);

 private:
  std::unique_ptr<Parser_Impl> impl_;
};

// Renders text as a template with a copy of symbols' top-level entries (or only the built-in
// symbols); errors of that rendering are dropped.
std::string eval(const std::string& text, const Symbols* symbols = nullptr);

// A decimal text with an optional leading "-" as a signed 64-bit number. Other characters are
// not checked: each counts its code minus that of '0' ("abc" is 5451); overflow wraps.
long long str2num(const char* text);
inline long long str2num(const std::string& text) { return str2num(text.c_str()); }
// The decimal text of n: "0", a "-" for negative numbers, no leading zeros.
void num2str(long long n, std::string& out);
std::string num2str(long long n);

}  // namespace TPT
