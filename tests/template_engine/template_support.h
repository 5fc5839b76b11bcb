/*
 * Runs a template text held in memory through a Parser and returns the output together with the
 * messages; without symbols it uses an empty table.
 */
#pragma once
// Renders templates for the processor tests.
#include <string>
#include <vector>

#include "template_engine/parser.h"

namespace TPT {
namespace test {

struct Rendered {
  std::string output;
  std::vector<std::string> errors;
};

inline Rendered render(const std::string& text, const Symbols* symbols = nullptr,
                       const std::vector<std::string>& includes = {}) {
  Symbols none(false);
  Parser p(text.c_str(), text.size(), symbols ? *symbols : none);
  for (const auto& dir : includes) p.addincludepath(dir.c_str());
  Rendered r;
  // Must come before geterrorlist, since rendering is what produces the messages.
  r.output = p.run();
  (void)p.geterrorlist(r.errors);
  return r;
}

}  // namespace test
}  // namespace TPT
