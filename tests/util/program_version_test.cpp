#include "util/program_version.h"

#include <sstream>

#include <gtest/gtest.h>

namespace trelk {
namespace {

std::string printed(const ProgramVersion& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(ProgramVersion, KindsAndTheirTexts) {
  std::ostringstream own;
  own << Version();
  struct Case {
    uint32_t kind;
    const char* text;
  };
  for (const Case& c : {Case{1, "CP"}, Case{2, "SP"}, Case{3, "CO"}, Case{4, "GW"},
                        Case{5, "UD"}, Case{0, "0"}, Case{7, "7"}, Case{4294967295u,
                                                                         "4294967295"}}) {
    SCOPED_TRACE(c.text);
    const ProgramVersion v(static_cast<ProgramVersion::version_t>(c.kind));
    EXPECT_EQ(c.text, v.objectAsString());
    EXPECT_EQ(std::string(c.text) + "-" + own.str(), printed(v));
  }
}

TEST(ProgramVersion, CarriesTheProgramsOwnVersion) {
  const ProgramVersion v(ProgramVersion::CP);
  EXPECT_EQ("CP-4.3.0+24671", printed(v));
  EXPECT_EQ(versionMajor(), v.version.major);
  EXPECT_EQ(versionMinor(), v.version.minor);
  EXPECT_EQ(versionPatch(), v.version.patch);

  ProgramVersion other(ProgramVersion::GW);
  other.version = Version(1, 2, 3, "-rc1+9");
  std::ostringstream os;
  os << std::hex << other;
  EXPECT_EQ("GW-1.2.3-rc1+9", os.str());
}

}  // namespace
}  // namespace trelk
