#pragma once
// Feeds every strict prefix of a valid encoding to a decoder. Each prefix lies in its own
// exactly sized heap block, so a read past its end is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "util/buffer.h"

namespace trelk::test {

using DecodeFn = std::function<bool(const trelk::IBuffer&)>;
// How far a failed decode of a prefix of the given length may leave the reader's position;
// kAnyPosition for a decoder whose contract leaves it unspecified.
using ExpectedUsedFn = std::function<size_t(size_t prefixLength)>;
constexpr size_t kAnyPosition = static_cast<size_t>(-1);

// Every prefix shorter than `whole` must fail and leave the position at `usedAfterFailure(n)`.
inline void expectEveryPrefixFails(const std::vector<uint8_t>& whole, const DecodeFn& decode,
                                   const ExpectedUsedFn& usedAfterFailure) {
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "prefix of " << n << " of " << whole.size() << " bytes");
    std::unique_ptr<uint8_t[]> block(new uint8_t[n == 0 ? 1 : n]);
    std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n), block.get());
    trelk::IBuffer in(block.get(), n);
    EXPECT_FALSE(decode(in));
    const size_t expected = usedAfterFailure(n);
    if (expected != kAnyPosition) {
      EXPECT_EQ(in.used(), expected);
    }
  }
}

// Every prefix shorter than `whole` must fail without moving the reader.
inline void expectEveryPrefixFails(const std::vector<uint8_t>& whole, const DecodeFn& decode) {
  expectEveryPrefixFails(whole, decode, [](size_t) { return size_t{0}; });
}

}  // namespace trelk::test
