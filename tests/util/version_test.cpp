/*
 * Pins down how a Version is built, parsed and printed. A default-constructed one carries the
 * program's own version, so the literals in the first test must change with it. The others take a
 * version apart from text or from a suffix, or build it from bare parts, and check that printing
 * puts the separators back. Prerelease and build are optional, and absent is kept distinct from
 * empty.
 */
#include "util/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace trelk {
namespace {

TEST(Version, ProgramVersion) {
  const Version v;
  EXPECT_EQ(v.major, 4u);
  EXPECT_EQ(v.minor, 3u);
  EXPECT_EQ(v.patch, 0u);
  EXPECT_FALSE(v.prerelease);
  ASSERT_TRUE(v.build);
  EXPECT_EQ(*v.build, "24671");
  EXPECT_EQ(v.versionString(), "4.3.0+24671");
  EXPECT_EQ(v.prereleaseAndBuildInfo(), "+24671");
  EXPECT_EQ(versionDesc(), "Trelk");
  std::ostringstream os;
  os << v;
  EXPECT_EQ(os.str(), "4.3.0+24671");
}

struct SemVerCase {
  const char* text;
  bool matches;
  // Not compared when matches is false.
  unsigned major, minor, patch;
  const char* prerelease;  // null: none
  const char* build;       // null: none
};

TEST(Version, ParseSemVer) {
  const SemVerCase cases[] = {
      {"4.3.0+24671", true, 4, 3, 0, nullptr, "24671"},
      {"1.2.3-alpha.1+build.5", true, 1, 2, 3, "alpha.1", "build.5"},
      {"1.2.3-rc-1", true, 1, 2, 3, "rc-1", nullptr},
      {"1.2.3+b1+x", true, 1, 2, 3, nullptr, "b1"},
      {"1.2.3-", true, 1, 2, 3, nullptr, nullptr},
      {"1.2.3-+b", true, 1, 2, 3, nullptr, nullptr},
      {"1.2.3+", true, 1, 2, 3, nullptr, nullptr},
      {"1.2.3-a_b", true, 1, 2, 3, "a", nullptr},
      {"1.2.3\n", true, 1, 2, 3, nullptr, nullptr},
      {"1.2.3 ", true, 1, 2, 3, nullptr, nullptr},
      {"1.2.3 -beta", true, 1, 2, 3, nullptr, nullptr},
      {"1.2.3xyz", true, 1, 2, 3, nullptr, nullptr},
      {"1.2.3.4", true, 1, 2, 3, nullptr, nullptr},
      {"01.02.03", true, 1, 2, 3, nullptr, nullptr},
      {"4294967295.0.0", true, 4294967295u, 0, 0, nullptr, nullptr},
      {"0.0.4294967295", true, 0, 0, 4294967295u, nullptr, nullptr},
      {"4294967296.0.0", false, 0, 0, 0, nullptr, nullptr},
      {"1.2.99999999999999999999", false, 0, 0, 0, nullptr, nullptr},
      {"1.2", false, 0, 0, 0, nullptr, nullptr},
      {"1.2.", false, 0, 0, 0, nullptr, nullptr},
      {"1..3", false, 0, 0, 0, nullptr, nullptr},
      {"v1.2.3", false, 0, 0, 0, nullptr, nullptr},
      {" 1.2.3", false, 0, 0, 0, nullptr, nullptr},
      {"+1.2.3", false, 0, 0, 0, nullptr, nullptr},
      {"", false, 0, 0, 0, nullptr, nullptr},
  };
  for (const SemVerCase& c : cases) {
    const boost::optional<Version> v = Version::parseSemVer(c.text);
    ASSERT_EQ(static_cast<bool>(v), c.matches) << "'" << c.text << "'";
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->prerelease ? *v->prerelease : "<none>", c.prerelease ? c.prerelease : "<none>") << c.text;
    EXPECT_EQ(v->build ? *v->build : "<none>", c.build ? c.build : "<none>") << c.text;
  }
}

// Holds only for texts the parser takes in whole; "1.2.3xyz" would come back as "1.2.3".
TEST(Version, PrintedTextParsesBack) {
  for (const char* text : {"4.3.0+24671", "1.2.3-alpha.1+build.5", "1.2.3-rc-1", "0.0.0"}) {
    const boost::optional<Version> v = Version::parseSemVer(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->versionString(), text);
  }
}

// The parts are stored bare, and printing adds the "-" and "+".
TEST(Version, PrereleaseAndBuildInfo) {
  EXPECT_EQ(Version(1, 2, 3, boost::none, boost::none).prereleaseAndBuildInfo(), "");
  EXPECT_EQ(Version(1, 2, 3, std::string("rc"), boost::none).prereleaseAndBuildInfo(), "-rc");
  EXPECT_EQ(Version(1, 2, 3, std::string("rc"), std::string("7")).versionString(), "1.2.3-rc+7");
}

TEST(Version, SuffixConstructor) {
  const Version both(2, 0, 1, "-beta+7");
  EXPECT_EQ(both.major, 2u);
  EXPECT_EQ(both.patch, 1u);
  ASSERT_TRUE(both.prerelease);
  EXPECT_EQ(*both.prerelease, "beta");
  ASSERT_TRUE(both.build);
  EXPECT_EQ(*both.build, "7");

  const Version none(2, 0, 1, "");
  EXPECT_FALSE(none.prerelease);
  EXPECT_FALSE(none.build);

  const Version buildOnly(2, 0, 1, "+7");
  EXPECT_FALSE(buildOnly.prerelease);
  ASSERT_TRUE(buildOnly.build);
  EXPECT_EQ(*buildOnly.build, "7");

  // An empty prerelease drops the build behind it too, as "1.2.3-+b" does in parseSemVer, yet
  // construction still succeeds.
  const Version broken(2, 0, 1, "-+7");
  EXPECT_FALSE(broken.prerelease);
  EXPECT_FALSE(broken.build);
}

}  // namespace
}  // namespace trelk
