// Pages per second for a realistic page: a header include, 50 rows of hashes with an
// @if/@elsif/@else chain, a nested loop, a macro, values HTML-escaped by a host function and
// backslash escapes. Beside it, ctemplate renders the equivalent page (sections, an include,
// ":h") from the same data in the same run.
//
// One iteration is one request: fill the variables from the host's rows, then render. The
// engine is given the page as text, so each render lexes it once and its loops replay the tokens;
// the include comes from the engine's template cache (compiled once, checked against the file on
// every render). ctemplate parses each file once into its cache, as it is used in practice.
// Before anything is timed both pages are rendered once and compared byte for byte; the run
// aborts when they differ or when the engine records an error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <ctemplate/template.h>

#include "template_engine/object.h"
#include "template_engine/parser.h"
#include "template_engine/symbols.h"

namespace {

const std::string kDir = TEMPLATE_BENCH_DIR;

struct Row {
  int id;
  std::string name;
  std::string owner;
  int status;  // 1 online, 2 degraded, anything else offline
  std::vector<std::string> tags;
  std::string price;
};

struct Page {
  std::string title;
  std::string user;
  std::vector<Row> rows;
};

// Values with every character the escape must handle, so both escapes are exercised.
Page makePage() {
  static const char* const kNames[] = {"Porch camera", "Garage <door>", "Pump \"north\"",
                                       "Tom & Jerry's feeder", "Boiler", "Gate 'B'"};
  static const char* const kOwners[] = {"Ada", "B&B Ltd", "<root>", "O'Neil"};
  static const char* const kTags[] = {"lan", "relay", "fw<2.1>", "a&b", "\"beta\""};
  Page page;
  page.title = "Devices & Status <overview>";
  page.user = "Jane \"JD\" O'Doe";
  for (int i = 0; i < 50; ++i) {
    Row r;
    r.id = 1000 + i;
    r.name = std::string(kNames[i % 6]) + " #" + std::to_string(i);
    r.owner = kOwners[i % 4];
    r.status = i % 3 == 0 ? 1 : (i % 3 == 1 ? 2 : 3 + i % 5);
    for (int t = 0; t < 1 + i % 3; ++t) r.tags.push_back(kTags[(i + t) % 5]);
    r.price = std::to_string(10 + i * 7) + "." + std::to_string(10 + i % 90);
    page.rows.push_back(std::move(r));
  }
  return page;
}

// The same escape as ctemplate's ":h": the five markup characters as entities, and the
// whitespace controls that would break an attribute as a blank.
void htmlEscape(const std::string& in, std::string& out) {
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\r': case '\n': case '\v': case '\f': case '\t': out += ' '; break;
      default: out += c;
    }
  }
}

// @html(values...): each scalar escaped; any other value is a template fault.
bool htmlFunction(std::ostream& os, TPT::Object& params) {
  std::string escaped;
  for (const std::shared_ptr<TPT::Object>& p : params.array()) {
    if (p->gettype() != TPT::Object::type_scalar) return true;
    htmlEscape(p->scalar(), escaped);
  }
  os.write(escaped.data(), static_cast<std::streamsize>(escaped.size()));
  return false;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "template_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- the engine ---------------------------------------------------------------------------

const std::string& enginePageText() {
  static const std::string text = readFile(kDir + "/page.tpt");
  return text;
}

TPT::Symbols fillEngine(const Page& page) {
  TPT::Symbols symbols;
  if (symbols.set("title", page.title) || symbols.set("user", page.user))
    fail("cannot set the page variables");
  for (const Row& r : page.rows) {
    TPT::Object row(TPT::Object::type_hash);
    row["id"] = std::to_string(r.id);
    row["name"] = r.name;
    row["owner"] = r.owner;
    row["status"] = std::to_string(r.status);
    row["tags"] = r.tags;
    row["price"] = r.price;
    if (symbols.push("rows", row)) fail("cannot push a row");
  }
  return symbols;
}

// Errors of the render, in order; empty for a clean one.
std::string renderEngine(const Page& page, std::vector<std::string>& errors) {
  TPT::Symbols symbols = fillEngine(page);
  const std::string& text = enginePageText();
  TPT::Parser parser(text.data(), text.size(), symbols);
  parser.addincludepath(kDir.c_str());
  if (parser.addfunction("html", htmlFunction)) fail("@html already defined");
  std::ostringstream out;
  if (parser.run(out)) (void)parser.geterrorlist(errors);
  return out.str();
}

// --- ctemplate ----------------------------------------------------------------------------

void fillCtemplate(const Page& page, ctemplate::TemplateDictionary& dict) {
  ctemplate::TemplateDictionary* header = dict.AddIncludeDictionary("HEADER");
  header->SetFilename("header.tpl");
  header->SetValue("TITLE", page.title);
  header->SetValue("USER", page.user);
  for (const Row& r : page.rows) {
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary("ROW");
    row->SetIntValue("ID", r.id);
    row->SetValue("NAME", r.name);
    row->SetValue("OWNER", r.owner);
    row->ShowSection(r.status == 1 ? "OK" : (r.status == 2 ? "WARN" : "FAIL"));
    for (const std::string& tag : r.tags) row->AddSectionDictionary("TAG")->SetValue("TAG", tag);
    row->SetValue("PRICE", r.price);
  }
}

std::string renderCtemplate(const Page& page) {
  ctemplate::TemplateDictionary dict("page");
  fillCtemplate(page, dict);
  std::string out;
  if (!ctemplate::ExpandTemplate("page.tpl", ctemplate::DO_NOT_STRIP, &dict, &out))
    fail("ctemplate could not expand page.tpl");
  return out;
}

// --- check, then time ---------------------------------------------------------------------

// The first byte where the two differ, with some context around it.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  size_t from = i < 40 ? 0 : i - 40;
  return "outputs differ at byte " + std::to_string(i) + " (engine " + std::to_string(a.size()) +
         " bytes, ctemplate " + std::to_string(b.size()) + " bytes)\n--- engine:\n" +
         a.substr(from, 120) + "\n--- ctemplate:\n" + b.substr(from, 120);
}

const Page& checkedPage() {
  static const Page page = [] {
    Page p = makePage();
    ctemplate::mutable_default_template_cache()->SetTemplateRootDirectory(kDir);
    std::vector<std::string> errors;
    std::string engine = renderEngine(p, errors);
    if (!errors.empty()) {
      std::string all;
      for (const std::string& e : errors) all += "\n  " + e;
      fail("the engine recorded errors:" + all);
    }
    std::string reference = renderCtemplate(p);
    // No normalisation: the two templates are written to give the same bytes.
    if (engine != reference) fail(firstDifference(engine, reference));
    // To look at the page: TEMPLATE_BENCH_PRINT=1.
    if (std::getenv("TEMPLATE_BENCH_PRINT")) std::cout << engine;
    return p;
  }();
  return page;
}

void BM_EnginePage(benchmark::State& state) {
  const Page& page = checkedPage();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> errors;
    std::string out = renderEngine(page, errors);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EnginePage);

void BM_CtemplatePage(benchmark::State& state) {
  const Page& page = checkedPage();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string out = renderCtemplate(page);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CtemplatePage);

}  // namespace

// The outputs are compared before any benchmark runs, so a mismatch stops the run at once.
int main(int argc, char** argv) {
  (void)checkedPage();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
