#include "util/version.h"

#include <limits>
#include <sstream>

namespace trelk {

unsigned versionMajor() { return 4; }
unsigned versionMinor() { return 3; }
unsigned versionPatch() { return 0; }
std::string versionPrerelease() { return std::string(); }
std::string versionBuild() { return "24671"; }
std::string versionDesc() { return "Trelk"; }

namespace {

bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// One or more decimal digits whose value fits 32 bits; advances `pos` only on a match.
bool matchNumber(const std::string& text, size_t& pos, uint32_t& out) {
  size_t p = pos;
  uint64_t value = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[p] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return false;
    ++p;
  }
  if (p == pos) return false;
  out = static_cast<uint32_t>(value);
  pos = p;
  return true;
}

// `lead` followed by one or more identifier characters; advances `pos` only on a match.
bool matchTagged(const std::string& text, size_t& pos, char lead, boost::optional<std::string>& out) {
  if (pos >= text.size() || text[pos] != lead) return false;
  size_t p = pos + 1;
  while (p < text.size() && isIdentifierChar(text[p])) ++p;
  if (p == pos + 1) return false;
  out = text.substr(pos + 1, p - pos - 1);
  pos = p;
  return true;
}

// An optional pre-release, then an optional build; a "-" that starts no pre-release ends the
// match, so no build is looked for after it.
void matchSuffix(const std::string& text, size_t pos, boost::optional<std::string>& prerelease,
                 boost::optional<std::string>& build) {
  if (pos < text.size() && text[pos] == '-' && !matchTagged(text, pos, '-', prerelease)) return;
  matchTagged(text, pos, '+', build);
}

}  // namespace

Version::Version() : major(versionMajor()), minor(versionMinor()), patch(versionPatch()) {
  if (!versionPrerelease().empty()) prerelease = versionPrerelease();
  if (!versionBuild().empty()) build = versionBuild();
}

Version::Version(unsigned major, unsigned minor, unsigned patch, boost::optional<std::string> prerelease,
                 boost::optional<std::string> build)
    : major(major), minor(minor), patch(patch), prerelease(std::move(prerelease)), build(std::move(build)) {}

Version::Version(unsigned major, unsigned minor, unsigned patch, const std::string& suffix)
    : major(major), minor(minor), patch(patch) {
  matchSuffix(suffix, 0, prerelease, build);
}

boost::optional<Version> Version::parseSemVer(const std::string& text) {
  size_t pos = 0;
  uint32_t numbers[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return boost::none;
      ++pos;
    }
    if (!matchNumber(text, pos, numbers[i])) return boost::none;
  }
  Version v(numbers[0], numbers[1], numbers[2], boost::none, boost::none);
  matchSuffix(text, pos, v.prerelease, v.build);
  return v;
}

std::string Version::versionString() const {
  std::ostringstream os;
  os << *this;
  return os.str();
}

std::string Version::prereleaseAndBuildInfo() const {
  std::string text;
  if (prerelease) text += "-" + *prerelease;
  if (build) text += "+" + *build;
  return text;
}

std::ostream& operator<<(std::ostream& os, const Version& version) {
  return os << version.major << '.' << version.minor << '.' << version.patch
            << version.prereleaseAndBuildInfo();
}

}  // namespace trelk
