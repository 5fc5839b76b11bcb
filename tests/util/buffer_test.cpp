#include "util/buffer.h"

#include <functional>
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/truncation.h"

namespace trelk {
namespace {

using Bytes = std::vector<uint8_t>;

std::string dump(const BufPH& ph) {
  std::ostringstream os;
  os << ph;
  return os.str();
}

// A read that must succeed on `whole` and fail cleanly on every shorter prefix of it; `read`
// also checks that a failed read left its target alone.
struct ReadCase {
  const char* name;
  Bytes whole;
  std::function<bool(const IBuffer&)> read;
  size_t consumedWhenOnlyTextMissing;  // readStringWithLength keeps the length field consumed
};

TEST(IBuffer, EveryTruncatedPrefixFailsCleanly) {
  const std::vector<ReadCase> cases = {
      {"u8",
       {0x7F},
       [](const IBuffer& in) {
         uint8_t v;
         return in.read(v);
       },
       0},
      {"u16",
       {1, 2},
       [](const IBuffer& in) {
         uint16_t v;
         return in.read(v);
       },
       0},
      {"u32",
       {1, 2, 3, 4},
       [](const IBuffer& in) {
         uint32_t v;
         return in.read(v);
       },
       0},
      {"u64",
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](const IBuffer& in) {
         uint64_t v;
         return in.read(v);
       },
       0},
      {"raw bytes",
       {9, 8, 7},
       [](const IBuffer& in) {
         uint8_t dst[3] = {0xEE, 0xEE, 0xEE};
         const bool ok = in.read(dst, 3);
         EXPECT_EQ(ok ? Bytes({9, 8, 7}) : Bytes(3, 0xEE), Bytes(dst, dst + 3));
         return ok;
       },
       0},
      {"vector",
       {9, 8, 7},
       [](const IBuffer& in) {
         Bytes v{1};
         const bool ok = in.read(v, 3);
         EXPECT_EQ(ok ? Bytes({1, 9, 8, 7}) : Bytes{1}, v);
         return ok;
       },
       0},
      {"string",
       {'a', 'b', 'c'},
       [](const IBuffer& in) {
         std::string s = "keep";
         const bool ok = in.read(s, 3);
         EXPECT_EQ(ok ? "abc" : "keep", s);
         return ok;
       },
       0},
      {"string with length",
       {0, 3, 'x', 'y', 'z'},
       [](const IBuffer& in) {
         std::string s = "keep";
         const bool ok = in.readStringWithLength(s);
         EXPECT_EQ(ok ? "xyz" : "keep", s);
         return ok;
       },
       2},
      {"null-terminated string",
       {'h', 'i', 0},
       [](const IBuffer& in) {
         std::string s = "keep";
         const bool ok = in.readNullTerminatedString(s);
         EXPECT_EQ(ok ? "hi" : "keep", s);
         return ok;
       },
       0},
      {"skip", {1, 2, 3, 4}, [](const IBuffer& in) { return in.skip(4); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::expectEveryPrefixFails(c.whole, c.read, [&c](size_t prefix) {
      return prefix >= 2 ? c.consumedWhenOnlyTextMissing : 0;
    });
    IBuffer in(c.whole);
    EXPECT_TRUE(c.read(in));
    EXPECT_EQ(c.whole.size(), in.used());
  }
}

TEST(IBuffer, ReadsBigEndianAndInOrder) {
  const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                       0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xF0};
  IBuffer in(bytes);
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d;
  ASSERT_TRUE(in.read(a) && in.read(b) && in.read(c) && in.read(d));
  EXPECT_EQ(0x01, a);
  EXPECT_EQ(0x0203, b);
  EXPECT_EQ(0x04050607u, c);
  EXPECT_EQ(0x08090A0B0C0D0E0Full, d);
  EXPECT_EQ(1u, in.free());
  EXPECT_FALSE(in.read(b));
  ASSERT_TRUE(in.read(a));
  EXPECT_EQ(0xF0, a);
  EXPECT_FALSE(in.read(a));
}

TEST(IBuffer, ShortReadThenSmallerReadSucceeds) {
  const uint8_t one = 0x42;
  IBuffer in(&one, 1);
  uint16_t wide;
  EXPECT_FALSE(in.read(wide));
  EXPECT_EQ(1u, in.free());
  uint8_t narrow;
  EXPECT_TRUE(in.read(narrow));
  EXPECT_EQ(0x42, narrow);
}

TEST(IBuffer, StringReads) {
  {
    const Bytes shortText = {0x00, 0x05, 'a', 'b'};
    IBuffer in(shortText);
    std::string s = "old";
    EXPECT_FALSE(in.readStringWithLength(s));
    EXPECT_EQ(2u, in.used());
    EXPECT_EQ("old", s);
  }
  {
    const Bytes emptyText = {0x00, 0x00};
    IBuffer in(emptyText);
    std::string s = "old";
    EXPECT_TRUE(in.readStringWithLength(s));
    EXPECT_EQ("", s);
    EXPECT_EQ(0u, in.free());
  }
  {
    const Bytes zero = {0x00};
    IBuffer in(zero);
    std::string s = "old";
    EXPECT_TRUE(in.readNullTerminatedString(s));
    EXPECT_EQ("", s);
    EXPECT_EQ(0u, in.free());
  }
  {
    const Bytes two = {'a', 0, 'b', 'c'};
    IBuffer in(two);
    std::string s;
    EXPECT_TRUE(in.readNullTerminatedString(s));
    EXPECT_EQ("a", s);
    EXPECT_EQ(2u, in.used());
    EXPECT_TRUE(in.readRestAsString(s));
    EXPECT_EQ("bc", s);
    EXPECT_EQ(0u, in.free());
    EXPECT_TRUE(in.readRestAsString(s));
    EXPECT_EQ("", s);
  }
  {
    IBuffer empty;
    std::string s = "old";
    EXPECT_FALSE(empty.readNullTerminatedString(s));
    EXPECT_TRUE(empty.readRestAsString(s));
    EXPECT_EQ("", s);
  }
}

TEST(IBuffer, PokeDoesNotMove) {
  const Bytes bytes = {1, 2, 3};
  IBuffer in(bytes);
  ASSERT_TRUE(in.skip(1));
  uint8_t b = 0;
  EXPECT_FALSE(in.poke(in.size(), b));
  EXPECT_TRUE(in.poke(in.size() - 1, b));
  EXPECT_EQ(3, b);
  EXPECT_TRUE(in.poke(0, b));
  EXPECT_EQ(1, b);
  EXPECT_EQ(1u, in.used());
}

TEST(IBuffer, Windows) {
  const Bytes bytes = {1, 2, 3, 4, 5};
  IBuffer in(bytes);
  ASSERT_TRUE(in.skip(1));

  IBuffer next(in, 3);
  EXPECT_EQ(3u, next.size());
  EXPECT_EQ(in.getPos(), next.start());
  EXPECT_EQ(1u, in.used());

  IBuffer tooLong(in, in.free() + 1);
  EXPECT_EQ(0u, tooLong.size());
  EXPECT_EQ(in.getPos(), tooLong.start());
  EXPECT_EQ(1u, in.used());

  // Offsets count from the other's start, not its position.
  IBuffer at(in, 1, 2);
  ASSERT_EQ(2u, at.size());
  uint16_t v;
  ASSERT_TRUE(at.read(v));
  EXPECT_EQ(0x0203, v);

  struct WindowCase {
    size_t offset, n, size;
  };
  for (const WindowCase& c :
       {WindowCase{0, 5, 5}, WindowCase{4, 1, 1}, WindowCase{4, 2, 0}, WindowCase{5, 0, 0},
        WindowCase{5, 1, 0}, WindowCase{9, 0, 0}, WindowCase{1, SIZE_MAX, 0}}) {
    SCOPED_TRACE(c.offset);
    IBuffer w(in, c.offset, c.n);
    EXPECT_EQ(c.size, w.size());
    EXPECT_GE(w.start(), in.start());
    EXPECT_LE(w.end(), in.end());
    OBuffer o(in, c.offset, c.n);
    EXPECT_EQ(c.size, o.size());
  }

  uint8_t mem[4] = {};
  OBuffer out(mem, sizeof mem);
  ASSERT_TRUE(out.write(static_cast<uint16_t>(0xABCD)));
  IBuffer written(out);
  EXPECT_EQ(2u, written.size());
  EXPECT_EQ(mem, written.start());
}

TEST(IBuffer, SpanAndDecodeable) {
  uint8_t mem[] = {0, 7, 0, 9};
  struct Pair : Decodeable {
    uint16_t a = 0, b = 0;
    bool decode(const IBuffer& in) override { return in.read(a) && in.read(b); }
  } pair;
  IBuffer in(gsl::span<uint8_t>(mem, sizeof mem));
  EXPECT_TRUE(in.read(pair));
  EXPECT_EQ(7, pair.a);
  EXPECT_EQ(9, pair.b);
}

// A write that must succeed with `whole` bytes of room and fail with less.
struct WriteCase {
  const char* name;
  Bytes whole;
  std::function<bool(OBuffer&)> write;
};

TEST(OBuffer, EveryShortRoomFailsWithNothingWritten) {
  const std::vector<WriteCase> cases = {
      {"u8", {0x7F}, [](OBuffer& o) { return o.write(static_cast<uint8_t>(0x7F)); }},
      {"u16", {0x12, 0x34}, [](OBuffer& o) { return o.write(static_cast<uint16_t>(0x1234)); }},
      {"u32", {0x12, 0x34, 0x56, 0x78}, [](OBuffer& o) { return o.write(0x12345678u); }},
      {"u64",
       {1, 2, 3, 4, 5, 6, 7, 8},
       [](OBuffer& o) { return o.write(static_cast<uint64_t>(0x0102030405060708ull)); }},
      {"raw",
       {5, 6, 7},
       [](OBuffer& o) {
         const uint8_t p[] = {5, 6, 7};
         return o.write(p, 3);
       }},
      {"vector",
       {5, 6},
       [](OBuffer& o) {
         return o.write(Bytes{5, 6});
       }},
      {"string", {'a', 'b'}, [](OBuffer& o) { return o.write(std::string("ab")); }},
      {"span",
       {5, 6},
       [](OBuffer& o) {
         const uint8_t p[] = {5, 6};
         return o.write(gsl::span<const uint8_t>(p, 2));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t room = 0; room < c.whole.size(); ++room) {
      SCOPED_TRACE(room);
      Bytes mem(room, 0xEE);
      OBuffer out(mem.data(), room);
      EXPECT_FALSE(c.write(out));
      EXPECT_EQ(0u, out.used());
      EXPECT_EQ(Bytes(room, 0xEE), mem);
    }
    Bytes mem(c.whole.size(), 0xEE);
    OBuffer out(mem.data(), mem.size());
    EXPECT_TRUE(c.write(out));
    EXPECT_EQ(c.whole, mem);
    EXPECT_EQ(0u, out.free());
  }
}

TEST(OBuffer, StringWithLengthKeepsLengthWhenTextDoesNotFit) {
  for (size_t room = 0; room < 6; ++room) {
    SCOPED_TRACE(room);
    Bytes mem(room, 0xEE);
    OBuffer out(mem.data(), room);
    EXPECT_EQ(room == 6, out.writeStringWithLength("abcd"));
    EXPECT_EQ(room >= 2 ? 2u : 0u, out.used());
    if (room >= 2) {
      EXPECT_EQ(0x00, mem[0]);
      EXPECT_EQ(0x04, mem[1]);
    }
  }
  uint8_t mem[6];
  OBuffer out(mem, sizeof mem);
  EXPECT_TRUE(out.writeStringWithLength("abcd"));
  EXPECT_EQ(Bytes({0, 4, 'a', 'b', 'c', 'd'}), out.toVector());
}

TEST(OBuffer, StringWithLengthRefusesTextLongerThanItsLengthField) {
  OBufferOwner out(70000);
  EXPECT_FALSE(out.writeStringWithLength(std::string(65536, 'x')));
  EXPECT_EQ(0u, out.used());
  EXPECT_TRUE(out.writeStringWithLength(std::string(65535, 'x')));
  EXPECT_EQ(65537u, out.used());
  EXPECT_EQ(0xFF, out.start()[0]);
  EXPECT_EQ(0xFF, out.start()[1]);
}

TEST(OBuffer, NullTerminatedString) {
  {
    uint8_t mem[2] = {0xEE, 0xEE};
    OBuffer out(mem, 1);
    EXPECT_FALSE(out.writeNullTerminatedString("ab"));
    EXPECT_EQ(0u, out.used());
    EXPECT_EQ(0xEE, mem[0]);
  }
  {
    uint8_t mem[2] = {0xEE, 0xEE};
    OBuffer out(mem, 2);
    EXPECT_FALSE(out.writeNullTerminatedString("ab"));
    EXPECT_EQ(0u, out.free());
    EXPECT_EQ('a', mem[0]);
    EXPECT_EQ('b', mem[1]);
  }
  uint8_t mem[3];
  OBuffer out(mem, sizeof mem);
  EXPECT_TRUE(out.writeNullTerminatedString("ab"));
  EXPECT_EQ(Bytes({'a', 'b', 0}), out.toVector());
}

TEST(OBuffer, SkipKeepsBytesAndToVectorHoldsWrittenPart) {
  uint8_t mem[6] = {9, 9, 9, 9, 9, 9};
  OBuffer out(mem, sizeof mem);
  EXPECT_TRUE(out.toVector().empty());
  EXPECT_TRUE(out.skip(1));
  EXPECT_FALSE(out.skip(6));
  EXPECT_EQ(1u, out.used());
  EXPECT_TRUE(out.write(1u));
  EXPECT_EQ(Bytes({9, 0, 0, 0, 1}), out.toVector());
  EXPECT_TRUE(out.write(Bytes{}));
  EXPECT_FALSE(out.write(Bytes{1, 2}));
  EXPECT_EQ(5u, out.used());

  OBufferOwner fresh(4);
  EXPECT_TRUE(fresh.toVector().empty());
  EXPECT_TRUE(fresh.write(1u));
  EXPECT_EQ(Bytes({0, 0, 0, 1}), fresh.toVector());
}

TEST(OBuffer, Encodeable) {
  struct Pair : Encodeable {
    bool encode(OBuffer& out) const override {
      return out.write(static_cast<uint16_t>(7)) && out.write(static_cast<uint8_t>(9));
    }
  } pair;
  OBufferOwner out(3);
  EXPECT_TRUE(out.write(pair));
  EXPECT_EQ(Bytes({0, 7, 9}), out.toVector());
  EXPECT_FALSE(out.write(pair));
}

TEST(Owners, OwnTheirBytes) {
  Bytes source = {1, 2, 3};
  IBufferOwner copy(source.data(), source.size());
  source[0] = 0xFF;
  uint8_t b;
  ASSERT_TRUE(copy.read(b));
  EXPECT_EQ(1, b);
  EXPECT_NE(source.data(), copy.start());

  IBufferOwner zeros(3);
  EXPECT_EQ(3u, zeros.size());
  zeros.start()[2] = 5;
  uint16_t w;
  ASSERT_TRUE(zeros.read(w));
  EXPECT_EQ(0, w);
  ASSERT_TRUE(zeros.read(b));
  EXPECT_EQ(5, b);
}

TEST(Buffer, InitResetAndUncheckedPaths) {
  uint8_t mem[8] = {};
  OBuffer out;
  EXPECT_EQ(nullptr, out.start());
  EXPECT_EQ(0u, out.size());
  out.init(mem, sizeof mem);
  ASSERT_GE(out.free(), 7u);
  out.iWrite(static_cast<uint8_t>(0xA1));
  out.iWrite(static_cast<uint16_t>(0xB2C3));
  out.iWrite(0xD4E5F607u);
  EXPECT_EQ(7u, out.used());
  out.reset();
  EXPECT_EQ(0u, out.used());

  IBuffer in(mem, sizeof mem);
  uint8_t a;
  uint16_t b;
  uint32_t c;
  in.iRead(a);
  in.iRead(b);
  in.iRead(c);
  EXPECT_EQ(0xA1, a);
  EXPECT_EQ(0xB2C3, b);
  EXPECT_EQ(0xD4E5F607u, c);
  in.iSkip(1);
  EXPECT_EQ(0u, in.free());
}

TEST(Buffer, GoBackAndGoTo) {
  trelk::test::ScopedCaptureLog cap;
  uint8_t backing[8] = {};  // the buffer sees the first 4; mem + 5 stays a valid pointer
  uint8_t* mem = backing;
  IBuffer in(mem, 4);
  ASSERT_TRUE(in.skip(2));
  EXPECT_FALSE(in.goBack(mem + 3));
  EXPECT_EQ(2u, in.used());
  EXPECT_TRUE(cap->waitFor("goBack() error: pos="));
  EXPECT_TRUE(in.goTo(in.end()));
  EXPECT_EQ(0u, in.free());
  EXPECT_TRUE(in.goBack(mem + 1));
  EXPECT_EQ(1u, in.used());
  EXPECT_FALSE(in.goTo(mem + 5));
  EXPECT_EQ(1u, in.used());
  EXPECT_TRUE(cap->waitFor("goTo() error: pos="));

  std::ostringstream expected;
  expected << "goTo() error: pos=" << static_cast<const void*>(mem + 5) << ", buffer=["
           << static_cast<const void*>(mem) << '-' << static_cast<const void*>(mem + 1) << '-'
           << static_cast<const void*>(mem + 4) << ']';
  EXPECT_TRUE(cap->waitFor(expected.str())) << expected.str();
}

TEST(BufPH, FullLineLayout) {
  Bytes bytes(16);
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ("0000:  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  ........ ........\n",
            dump(BufPH(bytes)));
}

TEST(BufPH, ShortLinesPadToTheTextColumn) {
  const uint8_t abc[] = {0x41, 0x42, 0x43};
  EXPECT_EQ("0000:  41 42 43" + std::string(41, ' ') + " ABC\n", dump(BufPH(abc, 3, 0)));

  // Nine bytes: the second group has begun, so no extra pad for it.
  const char nine[] = "ABCDEFGHI";
  EXPECT_EQ("00ff:  41 42 43 44 45 46 47 48  49" + std::string(7 * 3 + 1, ' ') + " ABCDEFGH I\n",
            dump(BufPH(nine, 9, 0xFF)));
}

TEST(BufPH, SeveralLinesOffsetsAndEmpty) {
  Bytes bytes(17, 0x7E);
  bytes[16] = 0x7F;
  const std::string text = dump(BufPH(bytes.data(), bytes.data() + bytes.size()));
  EXPECT_EQ(
      "0000:  7e 7e 7e 7e 7e 7e 7e 7e  7e 7e 7e 7e 7e 7e 7e 7e  ~~~~~~~~ ~~~~~~~~\n"
      "0010:  7f" +
          std::string(15 * 3 + 1 + 1, ' ') + " .\n",
      text);
  EXPECT_EQ("", dump(BufPH(bytes.data(), 0, 0)));

  const uint8_t one = ' ';
  EXPECT_EQ("123456:  20" + std::string(15 * 3 + 2, ' ') + "  \n", dump(BufPH(&one, 1, 0x123456)));
}

TEST(BufPH, LeavesStreamDecimalWithBlankFill) {
  const uint8_t one = 1;
  std::ostringstream os;
  os << std::hex << std::setfill('*');
  os << BufPH(&one, 1, 0) << 255 << ' ' << std::setw(3) << 7;
  EXPECT_NE(std::string::npos, os.str().find("\n255   7"));
}

TEST(BufPHSum, SumsInStreamBaseAndHex) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0x02};
  std::ostringstream os;
  os << BufPHSum(bytes, 3) << 10;
  EXPECT_EQ("Sum: 512 [200]\n10", os.str());

  std::ostringstream hex;
  hex << std::hex << BufPHSum(bytes, 3);
  EXPECT_EQ("Sum: 200 [200]\n", hex.str());

  std::ostringstream empty;
  empty << BufPHSum(bytes, 0);
  EXPECT_EQ("Sum: 0 [0]\n", empty.str());
}

TEST(BufPHShort, HexPairsWithoutSeparators) {
  const uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x10};
  std::ostringstream os;
  os << std::hex << BufPHShort(bytes, 4) << 16;
  EXPECT_EQ("000aff1016", os.str());
}

TEST(BufAccess, Views) {
  const char text[] = "abc";
  BufAccess b(text, 3);
  EXPECT_EQ(3u, b.size());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(text), b.begin());
  EXPECT_EQ(text, b.beginC());
  std::ostringstream os;
  os << b;
  EXPECT_EQ("abc", os.str());
  b.reset();
  EXPECT_EQ(0u, b.size());
}

}  // namespace
}  // namespace trelk
