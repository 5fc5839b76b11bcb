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

TEST(ProgramVersion, DefaultRecordHasKindZeroAndCopiesWhole) {
  const ProgramVersion empty;
  EXPECT_EQ(0u, static_cast<uint32_t>(empty.kind));
  std::ostringstream own;
  own << Version();
  EXPECT_EQ("0-" + own.str(), printed(empty));

  ProgramVersion filled(ProgramVersion::SP);
  filled.version = Version(7, 8, 9, "-rc2+b5");
  ProgramVersion copy;
  copy = filled;
  EXPECT_EQ("SP-7.8.9-rc2+b5", printed(copy));
  const ProgramVersion constructed(copy);
  EXPECT_EQ("SP-7.8.9-rc2+b5", printed(constructed));
}

}  // namespace
}  // namespace trelk
