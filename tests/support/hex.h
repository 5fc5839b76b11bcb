#pragma once
// Bytes as lower-case hex digit pairs, and back: the one hex helper of the tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trelk {
namespace test {

std::string toHex(const uint8_t* data, size_t len);
std::string toHex(const std::vector<uint8_t>& bytes);
// Throws std::invalid_argument on an odd length or a character that is no hex digit.
std::vector<uint8_t> fromHex(const std::string& hex);

}  // namespace test
}  // namespace trelk
