// Every case in golden/: a template, the files it includes, its output and its error lines,
// compared byte for byte.
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "template_support.h"

namespace TPT {
namespace {

std::string goldenDir() {
  return trelk::test::testSourcePath("template_engine/golden");
}

struct Golden {
  std::string text;
  std::map<std::string, std::string> files;
  std::string output;
  std::vector<std::string> errors;
};

// Sections start with a line "@@<name>"; the line break before a marker belongs to it.
bool parseGolden(const std::string& all, Golden& g) {
  size_t pos = 0;
  while (pos < all.size()) {
    if (all.compare(pos, 2, "@@") != 0) return false;
    const size_t eol = all.find('\n', pos);
    if (eol == std::string::npos) return false;
    const std::string marker = all.substr(pos + 2, eol - pos - 2);
    size_t next = all.compare(eol + 1, 2, "@@") == 0 ? eol : all.find("\n@@", eol);
    const std::string body =
        next == eol ? std::string() : all.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol - 1);
    pos = next == std::string::npos ? all.size() : next + 1;
    if (marker == "template") {
      g.text = body;
    } else if (marker.compare(0, 5, "file ") == 0) {
      g.files[marker.substr(5)] = body;
    } else if (marker == "output") {
      g.output = body;
    } else if (marker == "errors") {
      std::istringstream in(body);
      std::string line;
      while (std::getline(in, line)) g.errors.push_back(line);
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::string> goldenCases() {
  std::vector<std::string> names;
  DIR* d = opendir(goldenDir().c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tpt") == 0) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GoldenTest, EveryCase) {
  const std::vector<std::string> cases = goldenCases();
  ASSERT_GE(cases.size(), 10u);
  for (const std::string& name : cases) {
    std::ifstream in(goldenDir() + "/" + name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    Golden g;
    ASSERT_TRUE(parseGolden(all.str(), g)) << name;
    trelk::test::TempDir dir;
    for (const auto& f : g.files) trelk::test::writeFile(trelk::test::inDir(dir, f.first), f.second);
    Symbols s(false);
    ASSERT_FALSE(s.set("list3", std::vector<std::string>{"one", "two", "three"}));
    ASSERT_FALSE(s.set("h", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "3"}}));
    const test::Rendered r = test::render(g.text, &s, {dir.path().string()});
    EXPECT_EQ(r.output, g.output) << name;
    EXPECT_EQ(r.errors, g.errors) << name;
  }
}

}  // namespace
}  // namespace TPT
