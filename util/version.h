#pragma once
// Semantic versions: major.minor.patch with an optional pre-release ("-...") and build ("+...").
#include <cstdint>
#include <ostream>
#include <string>

#include <boost/optional.hpp>

namespace trelk {

// The program's own version, fixed at build time.
unsigned versionMajor();
unsigned versionMinor();
unsigned versionPatch();
std::string versionPrerelease();  // empty: none
std::string versionBuild();       // empty: none
std::string versionDesc();        // the product word shown with versions

struct Version {
  // The program's own version.
  Version();
  Version(unsigned major, unsigned minor, unsigned patch, boost::optional<std::string> prerelease,
          boost::optional<std::string> build);
  // The numbers, and pre-release and build read from a suffix text such as "-beta+7"; never fails,
  // parts that are absent or cannot be read stay empty.
  Version(unsigned major, unsigned minor, unsigned patch, const std::string& suffix);

  // Reads "N.N.N" with the optional suffix from the start of `text`; what follows the longest
  // match is ignored. Empty when the three numbers and both dots do not match.
  static boost::optional<Version> parseSemVer(const std::string& text);

  std::string versionString() const;
  // "-" + pre-release when present, then "+" + build when present.
  std::string prereleaseAndBuildInfo() const;

  // Plain fields (not accessors: some C libraries define major() and minor() as macros).
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  boost::optional<std::string> prerelease;
  boost::optional<std::string> build;
};

std::ostream& operator<<(std::ostream& os, const Version& version);

}  // namespace trelk
