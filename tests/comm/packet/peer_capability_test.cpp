#include "comm/packet/peer_capability.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/payloads.h"
#include "payload_bytes.h"
#include "support/capture_log.h"

namespace trelk {
namespace {

using test::Bytes;
using test::decodeOne;
using test::encoded;
using test::printed;

typedef std::vector<uint16_t> Codes;

PeerCapability make(uint32_t bits, uint32_t mask, const Codes& codes = {}) {
  PeerCapability c;
  c.set(0, bits, mask);
  for (uint16_t code : codes) c.addEncryptionCode(code);
  return c;
}

std::string text(const PeerCapability& c) {
  std::ostringstream os;
  c.print(os);
  return os.str();
}

TEST(PeerCapability, UpdateTakesValuesOnlyUnderTheOthersMask) {
  struct Case {
    const char* name;
    PeerCapability mine;
    PeerCapability other;
    uint32_t bits;
    uint32_t mask;
    Codes codes;
  };
  const Case cases[] = {
      {"bit 1 stated no, bit 2 stated yes", make(0x63, 0x63), make(0x04, 0x06), 0x65, 0x67, {}},
      // Value bits outside the other's mask are not taken, even when set.
      {"unstated value bits ignored", make(0x01, 0x01), make(0xFF00, 0x0100), 0x0101, 0x0101, {}},
      {"nothing stated changes nothing", make(0x63, 0x63), make(0xFFFFFFFF, 0), 0x63, 0x63, {}},
      {"held code keeps its place", make(0, 0, {10, 8970}), make(0, 0, {8970}), 0, 0, {10, 8970}},
      {"duplicates of the other merge once", make(0, 0), make(0, 0, {1, 1}), 0, 0, {1}},
      {"new codes appended in order", make(0, 0, {5}), make(0, 0, {7, 5, 6}), 0, 0, {5, 7, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerCapability merged = c.mine;
    merged.update(c.other);
    EXPECT_EQ(c.bits, merged.bits());
    EXPECT_EQ(c.mask, merged.mask());
    EXPECT_EQ(c.codes, merged.codes());
  }
  PeerCapability typed;
  typed.set(3, 0, 0);
  PeerCapability other;
  other.set(0, 1, 1);
  typed.update(other);
  EXPECT_EQ(3, typed.type());
}

TEST(PeerCapability, SingleBits) {
  PeerCapability c = make(0x63, 0x63);
  c.unsetCapability(PeerCapability::FALLBACK);
  EXPECT_EQ(0x63u, c.bits());
  EXPECT_EQ(0x61u, c.mask());
  EXPECT_FALSE(c.hasCapability(1));
  bool value = false;
  EXPECT_FALSE(c.getCapability(1, value));
  EXPECT_FALSE(value);  // untouched

  // Stated no: known, but not had.
  c.setCapability(PeerCapability::DIRECT, false);
  ASSERT_TRUE(c.getCapability(0, value));
  EXPECT_FALSE(value);
  EXPECT_FALSE(c.hasCapability(0));

  // Numbers are taken modulo 32.
  PeerCapability wide;
  wide.setCapability(static_cast<PeerCapability::Capability_t>(33), true);
  EXPECT_EQ(0x2u, wide.bits());
  EXPECT_EQ(0x2u, wide.mask());
  EXPECT_TRUE(wide.hasCapability(1));
  EXPECT_TRUE(wide.hasCapability(65));
  wide.unsetCapability(static_cast<PeerCapability::Capability_t>(33));
  EXPECT_EQ(0u, wide.mask());
  EXPECT_EQ(0x2u, wide.bits());  // unstated, the value bit stays
  wide.setCapability(static_cast<PeerCapability::Capability_t>(31), true);
  EXPECT_EQ(0x80000002u, wide.bits());
  EXPECT_EQ(0x80000000u, wide.mask());

  PeerCapability codes;
  codes.addEncryptionCode(1);
  codes.addEncryptionCode(1);
  EXPECT_EQ((Codes{1, 1}), codes.codes());
  EXPECT_TRUE(codes.hasEncryptionCode(1));
  EXPECT_FALSE(codes.hasEncryptionCode(8970));

  // set leaves the codes alone.
  codes.set(0, 5, 7);
  EXPECT_EQ((Codes{1, 1}), codes.codes());
}

TEST(PeerCapability, Prints) {
  struct Case {
    PeerCapability c;
    const char* text;
  };
  const Case cases[] = {
      {make(0x63, 0x63), "(0:0x63/0x63) Dir Fb Tag FrC"},
      {PeerCapability(), "(0:0x0/0x0)"},
      // Only bits both stated and set are named.
      {make(0x0F, 0x05), "(0:0xf/0x5) Dir -Cr"},
      {make(0xFFF, 0xFFF), "(0:0xfff/0xfff) Dir Fb -Cr UD Udp Tag FrC Prx Asy FbU ClU Fp"},
      {make(0x80001000, 0xFFFFFFFF), "(0:0x80001000/0xffffffff) ? ?"},
      {make(0x21, 0x21, {8970, 10}), "(0:0x21/0x21) Dir Tag Code: 0x230a 0xa"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, text(c.c));
  // The stream is left in decimal.
  std::ostringstream os;
  os << make(0x63, 0x63) << ' ' << 255;
  EXPECT_EQ("(0:0x63/0x63) Dir Fb Tag FrC 255", os.str());
}

TEST(PeerCapability, SetEncrTable) {
  struct Case {
    int code;
    bool grp;
    PeerCapability::p2pEncryption_t first;
    PeerCapability::p2pEncryption_t second;
    int result;
  };
  const Case cases[] = {
      {1, false, 0, 1, 0}, {1, true, 0, 1, 2}, {2, false, 0, 2, 3}, {2, true, 0, 2, 1},
      {3, false, 1, 0, 0}, {4, false, 1, 1, 1}, {5, false, 1, 2, 1}, {6, false, 2, 0, 3},
      {7, false, 2, 1, 1}, {8, false, 2, 2, 1}, {0, false, 0, 0, 0}, {0, true, 0, 0, 0},
      {9, false, 0, 0, 0}, {-1, false, 0, 0, 0}, {-7, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << (c.grp ? " grp" : ""));
    PeerCapability::p2pEncryption_t first = 99, second = 99;
    EXPECT_EQ(c.result, PeerCapability::setEncr(c.code, c.grp, &first, &second));
    EXPECT_EQ(c.first, first);
    EXPECT_EQ(c.second, second);
    // A null pointer only drops its value.
    first = 99;
    EXPECT_EQ(c.result, PeerCapability::setEncr(c.code, c.grp, &first, nullptr));
    EXPECT_EQ(c.first, first);
    EXPECT_EQ(c.result, PeerCapability::setEncr(c.code, c.grp, nullptr, nullptr));
  }
}

TEST(PeerCapabilityDeathTest, SetEncrWithGroupAndCodeThreeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PeerCapability::p2pEncryption_t first = 0, second = 0;
  EXPECT_EXIT(PeerCapability::setEncr(3, true, &first, &second), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(PeerCapability::setEncr(8, true, nullptr, nullptr), ::testing::ExitedWithCode(1), "");
}

TEST(PayloadCapability, BuildsAndEncodes) {
  PayloadCapability empty;
  EXPECT_EQ(Payload::CAPABILITY, empty.type());
  EXPECT_EQ(Payload::FLAG_OPTIONAL, empty.flags());
  EXPECT_EQ(13u, empty.length());
  EXPECT_EQ(Payload::ENCODABLE, empty.state());
  EXPECT_EQ((Bytes{0x3B, 0x80, 0x00, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0}), encoded(empty));

  PayloadCapability p;
  p.setCapability(make(0x63, 0x63, {8970}));
  EXPECT_EQ(17u, p.length());
  const Bytes wire = {0x3B, 0x80, 0x00, 0x11,  //
                      0x00,                    // type
                      0x00, 0x00, 0x00, 0x63,  // bits
                      0x00, 0x00, 0x00, 0x63,  // mask
                      0x00, 0x01,              // count
                      0x23, 0x0A};             // 8970
  EXPECT_EQ(wire, encoded(p));
  for (size_t room = 0; room < wire.size(); ++room) {
    OBufferOwner out(room);
    EXPECT_FALSE(p.encode(out));
    EXPECT_EQ(0u, out.used());
  }
  // Back to no codes: the count goes too.
  p.setCapability(make(1, 1));
  EXPECT_EQ(13u, p.length());
  EXPECT_EQ(13u, encoded(p).size());

  PeerCapability out;
  ASSERT_TRUE(p.getCapabilities(out));
  EXPECT_EQ(1u, out.bits());
  EXPECT_EQ("---- Payload : CAPABILITY l=13 f=O s=ENCODABLE\nCapabilities : (0:0x1/0x1) Dir\n",
            printed(p));
}

TEST(PayloadCapability, ReceivedBodies) {
  test::ScopedCaptureLog cap;
  Log::enableString("protocol.all", __FILE__, __LINE__);
  const Bytes fixed = {0x00, 0x00, 0x00, 0x00, 0x63, 0x00, 0x00, 0x00, 0x63};
  const Bytes typeOne = {0x01, 0x00, 0x00, 0x00, 0x63, 0x00, 0x00, 0x00, 0x63};
  struct Case {
    const char* name;
    Bytes body;
    Payload::state_t state;
    uint32_t mask;
    Codes codes;
    const char* logged;  // null: nothing particular
  };
  const Case cases[] = {
      {"9 bytes", fixed, Payload::DECODED, 0x63, {}, nullptr},
      {"count 0", test::concat({fixed, {0x00, 0x00}}), Payload::DECODED, 0x63, {}, nullptr},
      {"count 2, three codes", test::concat({fixed, {0x00, 0x02, 0, 1, 0, 2, 0, 3}}),
       Payload::DECODE_ERROR, 0x63, {}, "Illegal encryption capability encoding"},
      {"count 2, one code", test::concat({fixed, {0x00, 0x02, 0, 1}}), Payload::DECODE_ERROR, 0x63,
       {}, "Illegal encryption capability encoding"},
      {"count 1, a code and a byte", test::concat({fixed, {0x00, 0x01, 0x23, 0x0A, 0xEE}}),
       Payload::DECODED, 0x63, {8970}, "Unexpected bytes after encryption codes"},
      {"a lone byte after the mask", test::concat({fixed, {0x00}}), Payload::DECODED, 0x63, {},
       "Unexpected bytes after encryption codes"},
      {"type 1", typeOne, Payload::DECODED, 0, {}, "Unknown capability flags: 1:0x63/0x0"},
      {"8 bytes", Bytes(fixed.begin(), fixed.end() - 1), Payload::DECODE_ERROR, 0, {},
       "Can't read capabilities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap->clear();
    const Bytes wire = test::concat({{0x3B, 0x80, 0x00, static_cast<uint8_t>(4 + c.body.size())}, c.body});
    size_t used = 0;
    std::shared_ptr<Payload> p = decodeOne(wire, &used);
    ASSERT_TRUE(p);
    EXPECT_EQ(wire.size(), used);
    ASSERT_TRUE(std::dynamic_pointer_cast<PayloadCapability>(p));
    EXPECT_EQ(c.state, p->state()) << p->stateName();
    PeerCapability got;
    ASSERT_TRUE(p->getCapabilities(got));
    EXPECT_EQ(c.mask, got.mask());
    EXPECT_EQ(c.codes, got.codes());
    if (c.logged != nullptr) {
      EXPECT_TRUE(cap->waitFor(c.logged)) << c.logged;
    }
  }
}

TEST(PayloadCapability, FoundByTypeAndAskedThroughAnyPayload) {
  PayloadCapability built;
  built.setCapability(make(0x63, 0x63, {8970}));
  std::shared_ptr<Payload> p = decodeOne(encoded(built));
  ASSERT_TRUE(p);
  Payloads chain;
  chain.push_back(p);
  std::shared_ptr<PayloadCapability> found = chain.getPayloadTyped<PayloadCapability>(Payload::CAPABILITY);
  ASSERT_TRUE(found);
  PeerCapability got;
  ASSERT_TRUE(found->getCapabilities(got));
  EXPECT_EQ((Codes{8970}), got.codes());
  EXPECT_TRUE(got.hasCapability(PeerCapability::TAG));
}

}  // namespace
}  // namespace trelk
