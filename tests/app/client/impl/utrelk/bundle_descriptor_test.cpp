// Covers bundle_descriptor.cpp: the host-name rule for bundle folders.
#include "app/client/impl/utrelk/bundle_descriptor.h"

#include <string>

#include <gtest/gtest.h>

namespace trelk {
namespace {

struct NameCase {
  std::string name;
  bool safe;
};

TEST(BundleNameTest, OnlyPlainHostNamesMakeFolders) {
  const NameCase cases[] = {
      {"dev-1.example_2", true},
      {"a", true},
      {"...", true},  // no separator, so it names a folder of its own
      {".hidden", true},
      {"A9.Z-_", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a b", false},
      {"a/b", false},
      {"../x", false},
      {"a\\b", false},
      {"%2e%2e", false},
      {std::string("a\0b", 3), false},
      {"h\xc3\xa9", false},
      {"a:80", false},
      {"a\n", false},
      {"~user", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.safe, isSafeBundleName(c.name)) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace trelk
