#pragma once
// VERSION 0x3A: the role and semantic version of the sender; flags 0x80 (optional).
//
//  offset size field
//   0      2   kind (ProgramVersion::version_t)
//   2      4   major
//   6      4   minor
//  10      4   patch
//  14      t   "-" prerelease and "+" build, each when present; no length, no terminator
//
// Offsets after the 4-byte payload header; length 18 + t.
#include <cstddef>
#include <iosfwd>
#include <string>

#include "comm/packet/payload.h"
#include "util/program_version.h"

namespace trelk {

class PayloadVersion : public Payload {
 public:
  explicit PayloadVersion(const ProgramVersion& version);
  // Kind, major and minor must be there (else DECODE_ERROR); a missing patch reads as 0 with no
  // text; the rest is the text.
  explicit PayloadVersion(const IBuffer& body);
  ~PayloadVersion() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  bool getVersion(ProgramVersion& version) const override;
  std::ostream& print(std::ostream& os) const override;

 private:
  ProgramVersion version_;
  std::string text_;
};

}  // namespace trelk
