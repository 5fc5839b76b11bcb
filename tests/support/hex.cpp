/*
 * Turns bytes into lower-case hex text and back, two digits a byte with the high half first;
 * digits of either case are read, and bad input throws instead of giving a partial result.
 */
#include "support/hex.h"

#include <stdexcept>

namespace trelk {
namespace test {

namespace {
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument(std::string("not a hex digit: ") + c);
}
}  // namespace

std::string toHex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string toHex(const std::vector<uint8_t>& bytes) { return toHex(bytes.data(), bytes.size()); }

std::vector<uint8_t> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // The shift binds tighter than the or, so "a7" gives 10 << 4 | 7, which is 167.
    out.push_back(static_cast<uint8_t>(digitValue(hex[i]) << 4 | digitValue(hex[i + 1])));
  }
  return out;
}

}  // namespace test
}  // namespace trelk
