// The checked reads of IBuffer driven by the input itself: each op byte picks a read (and for
// the sized reads the next byte its size), and the rest of the input is the buffer read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/buffer.h"

namespace {

constexpr size_t kMaxOps = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t ops = data[0] % (kMaxOps + 1);
  if (size < 1 + 2 * ops) return 0;
  const uint8_t* program = data + 1;
  const std::vector<uint8_t> bytes(data + 1 + 2 * ops, data + size);
  trelk::IBuffer in(bytes);

  for (size_t i = 0; i < ops; ++i) {
    const uint8_t op = program[2 * i];
    const size_t n = program[2 * i + 1];
    const size_t before = in.free();
    bool ok = false;
    size_t taken = 0;  // bytes a successful read moves on
    switch (op % 14) {
      case 0: { uint8_t v; ok = in.read(v); taken = 1; break; }
      case 1: { uint16_t v; ok = in.read(v); taken = 2; break; }
      case 2: { uint32_t v; ok = in.read(v); taken = 4; break; }
      case 3: { uint64_t v; ok = in.read(v); taken = 8; break; }
      case 4: { std::vector<uint8_t> v(n); ok = in.read(v.data(), n); taken = n; break; }
      case 5: { std::vector<uint8_t> v(3, 0); ok = in.read(v, n); taken = n;
                if (ok && v.size() != 3 + n) __builtin_trap(); break; }
      case 6: { std::string s; ok = in.read(s, n); taken = n;
                if (ok && s.size() != n) __builtin_trap(); break; }
      case 7: { std::string s; ok = in.readStringWithLength(s); taken = 2 + s.size();
                // A short text leaves the two length bytes consumed.
                if (!ok && in.free() != before && in.free() + 2 != before) __builtin_trap();
                if (!ok) continue;
                break; }
      case 8: { std::string s; ok = in.readNullTerminatedString(s); taken = s.size() + 1; break; }
      case 9: { std::string s; ok = in.readRestAsString(s); taken = before;
                if (!ok || s.size() != before) __builtin_trap(); break; }
      case 10: { uint8_t b; const bool inside = n < in.size(); ok = in.poke(n, b); taken = 0;
                 if (ok != inside || (ok && b != bytes[n])) __builtin_trap(); break; }
      case 11: ok = in.skip(n); taken = n; break;
      case 12: { trelk::IBuffer window(in, n); taken = 0; ok = true;
                 if (window.size() != (n <= before ? n : 0)) __builtin_trap();
                 std::string rest; window.readRestAsString(rest); break; }
      case 13: { trelk::IBuffer window(in, n, n); taken = 0; ok = true;
                 if (window.size() != (2 * n <= in.size() ? n : 0)) __builtin_trap();
                 std::string rest; window.readRestAsString(rest); break; }
    }
    if (ok ? in.free() + taken != before : in.free() != before) __builtin_trap();
  }
  // Back to the start and forward again over the whole buffer.
  if (!in.goBack(in.start()) || in.used() != 0) __builtin_trap();
  if (!in.goTo(in.end()) || in.free() != 0) __builtin_trap();
  return 0;
}
