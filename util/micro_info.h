#pragma once
// The key/value description a device announces about itself in LAN discovery answers.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "util/printable.h"

namespace trelk {

class MicroInfo : public std::map<uint8_t, std::string>, public Printable {
 public:
  enum info_t : uint8_t {
    VERSION = 1,
    URL = 2,
    ATTACH_PORT = 3,
    LOCAL_CONNECTION = 4,  // accepts unencrypted local connections
    FP = 5,                // accepts a fingerprint payload
    LOCAL_CONNECTION_PSK = 6,  // accepts local connections with a pre-shared key
  };

  virtual ~MicroInfo() = default;

  // Copies the key's text into `value` when present; otherwise false and `value` untouched.
  bool getInfo(uint8_t key, std::string& value) const;
  bool hasInfo(uint8_t key) const { return find(key) != end(); }
  // ",micro" NAME ":" text for every entry in key order; unknown keys as "," key ":" text.
  std::ostream& print(std::ostream& out) const override;
};

}  // namespace trelk
