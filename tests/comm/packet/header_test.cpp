#include "comm/packet/header.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "support/configuration_access.h"
#include "support/truncation.h"

namespace trelk {
namespace {

std::vector<uint8_t> encoded(const Header& h) {
  OBufferOwner out(64);
  EXPECT_TRUE(h.encode(out));
  return out.toVector();
}

std::string printed(const Header& h) {
  std::ostringstream os;
  os << h;
  return os.str();
}

TEST(Header, ConstructedFlagsAndLengths) {
  struct Case {
    Header::type_t type;
    uint16_t tag;
    uint8_t flags;
    size_t length;
    uint16_t storedTag;
  };
  const Case cases[] = {
      {Header::DATA, 0, 0x00, 16, 0},
      {Header::DATA, 5, 0x40, 18, 5},
      {Header::CP_REQ_SP, 9, 0x80, 24, 0},  // the tag argument is dropped
      {Header::SP_ATTACH, 0, 0x80, 24, 0},
      {Header::SP_DETACH, 0, 0x80, 24, 0},
      {Header::CP_CONN_SP, 0, 0x80, 24, 0},
      {Header::CP_DISC_SP, 0, 0x80, 24, 0},
      {Header::GW_CONN, 0, 0x80, 24, 0},
      {Header::GW_CONN_U, 0, 0x80, 24, 0},
      {Header::PROBE, 0, 0x80, 24, 0},
      {Header::STATS, 3, 0x00, 16, 0},
      {Header::U_INVITE, 3, 0x00, 16, 0},
      {Header::U_PUSH, 0, 0x00, 16, 0},
      {static_cast<Header::type_t>(0), 0, 0x00, 16, 0},
      {static_cast<Header::type_t>(5), 0, 0x00, 16, 0},
      {static_cast<Header::type_t>(32), 0, 0x00, 16, 0},
      {static_cast<Header::type_t>(0x86), 0, 0x00, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Header::typeName(c.type) + std::string(" ") + std::to_string(c.type));
    const Header h(c.type, 7, 2, c.tag);
    EXPECT_EQ(c.type, h.type());
    EXPECT_EQ(c.flags, h.flags());
    EXPECT_EQ(c.length, h.calculateHeaderLength());
    EXPECT_EQ(c.length, h.length());
    EXPECT_EQ(c.storedTag, h.tag());
    EXPECT_EQ(7, h.sequence());
    EXPECT_EQ(2, h.version());
    EXPECT_EQ(TSI(), h.tsi());
    EXPECT_FALSE(h.isReservedNonZero());
    EXPECT_EQ(c.length, encoded(h).size());
  }
  const Header zero;
  EXPECT_EQ(0, zero.type());
  EXPECT_EQ(0, zero.length());
  EXPECT_EQ(0, zero.flags());
  EXPECT_EQ(0, zero.version());
}

TEST(Header, GoldenBytes) {
  Header h(Header::CP_CONN_SP, 0x0102, 2, 0);
  h.tsi() = TSI{0x11223344u, 0x55667788u, 0x0102030405060708ull};
  h.modifyFlags(Header::FLAG_TAG | Header::FLAG_RESPONSE, 0);
  h.setRetrans(3);
  h.setTotalLength(0x0150);
  // The tag is settable only by decoding; take one from the wire.
  const std::vector<uint8_t> wire = {
      0x11, 0x22, 0x33, 0x44,                          // client part
      0x55, 0x66, 0x77, 0x88,                          // server part
      0x0C,                                            // type CP_CONN_SP
      0x02,                                            // version
      0x03,                                            // reserved: retransmission 3
      0xC1,                                            // flags N T R
      0x01, 0x02,                                      // sequence
      0x00, 0x1A,                                      // total length 26
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // controller part at 16
      0xBE, 0xEF,                                      // tag at 24
  };
  Header decoded;
  IBuffer in(wire);
  ASSERT_TRUE(decoded.decode(in));
  EXPECT_EQ(0u, in.free());
  EXPECT_EQ(26u, decoded.calculateHeaderLength());
  EXPECT_EQ((TSI{0x11223344u, 0x55667788u, 0x0102030405060708ull}), decoded.tsi());
  EXPECT_EQ(Header::CP_CONN_SP, decoded.type());
  EXPECT_EQ(3, decoded.retrans());
  EXPECT_EQ(0xC1, decoded.flags());
  EXPECT_EQ(0x0102, decoded.sequence());
  EXPECT_EQ(26, decoded.length());
  EXPECT_EQ(0xBEEF, decoded.tag());
  EXPECT_EQ(wire, encoded(decoded));

  // Built by hand: same fields but the tag, and the length set to 0x150.
  std::vector<uint8_t> expected = wire;
  expected[14] = 0x01;
  expected[15] = 0x50;
  expected[24] = expected[25] = 0;
  EXPECT_EQ(expected, encoded(h));
}

TEST(Header, DataTagTravelsAtOffsetSixteen) {
  Header h(Header::DATA, 1, 2, 5);
  const std::vector<uint8_t> bytes = encoded(h);
  ASSERT_EQ(18u, bytes.size());
  EXPECT_EQ(0x40, bytes[11]);
  EXPECT_EQ(18, bytes[15]);
  EXPECT_EQ(0x00, bytes[16]);
  EXPECT_EQ(0x05, bytes[17]);
}

// A header of 16 + extra bytes with the given flags, its length field set to `length`.
std::vector<uint8_t> raw(uint8_t flags, uint16_t length, size_t total) {
  std::vector<uint8_t> v(total, 0xAB);
  const uint8_t fixed[16] = {0,
                             0,
                             0,
                             1,
                             0,
                             0,
                             0,
                             2,
                             Header::DATA,
                             2,
                             0,
                             flags,
                             0,
                             9,
                             static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)};
  std::copy(fixed, fixed + std::min<size_t>(16, total), v.begin());
  return v;
}

TEST(Header, DecodeChecksTheLengthAgainstTheBytesReceived) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint16_t lengthField;
    size_t bytes;
    bool ok;
  };
  const Case cases[] = {
      {"30 bytes, length 30", 0x00, 30, 30, true},
      {"30 bytes, length 29", 0x00, 29, 30, false},
      {"30 bytes, length 31", 0x00, 31, 30, false},
      {"header only", 0x00, 16, 16, true},
      {"tag, 18 bytes", 0x40, 18, 18, true},
      {"controller and tag, 26 bytes", 0xC0, 26, 26, true},
      {"controller announced, 20 bytes", 0x80, 20, 20, false},
      {"tag announced, 17 bytes", 0x40, 17, 17, false},
      {"controller and tag, 25 bytes", 0xC0, 25, 25, false},
      {"controller part, tag missing", 0xC0, 24, 24, false},
      {"unnamed bits carried", 0x3C, 16, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = raw(c.flags, c.lengthField, c.bytes);
    IBuffer in(bytes);
    Header h;
    EXPECT_EQ(c.ok, h.decode(in));
    if (c.ok) {
      EXPECT_EQ(h.calculateHeaderLength(), in.used());
      EXPECT_EQ(c.flags, h.flags());
    } else {
      EXPECT_EQ(0u, in.used()) << "cursor restored";
      // The fixed fields were read before the failure and keep their values.
      EXPECT_EQ(Header::DATA, h.type());
      EXPECT_EQ(9, h.sequence());
      EXPECT_EQ(c.lengthField, h.length());
      EXPECT_EQ(c.flags, h.flags());
      EXPECT_EQ(1u, h.tsi().cp);
      EXPECT_EQ(2u, h.tsi().sp);
    }
  }
}

TEST(Header, DecodeStartsAtTheCursorAndRestoresIt) {
  std::vector<uint8_t> bytes = {0xEE, 0xEE};
  const std::vector<uint8_t> packet = raw(0x00, 20, 20);
  bytes.insert(bytes.end(), packet.begin(), packet.end());
  IBuffer in(bytes);
  ASSERT_TRUE(in.skip(2));
  Header h;
  ASSERT_TRUE(h.decode(in));
  EXPECT_EQ(18u, in.used());
  EXPECT_EQ(9, h.sequence());

  IBuffer again(bytes);
  ASSERT_TRUE(again.skip(3));  // one byte short of the length field's count
  EXPECT_FALSE(h.decode(again));
  EXPECT_EQ(3u, again.used());
}

TEST(Header, EveryTruncationFailsCleanly) {
  Header h(Header::CP_CONN_SP, 4, 2, 0);
  h.modifyFlags(Header::FLAG_TAG, 0);
  h.setTotalLength(26);
  const std::vector<uint8_t> bytes = encoded(h);
  ASSERT_EQ(26u, bytes.size());
  test::expectEveryPrefixFails(bytes, [](const IBuffer& in) {
    Header d;
    return d.decode(in);
  });
  // Also with the length field claiming exactly what is there.
  for (size_t n = 16; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> patched(bytes.begin(), bytes.begin() + n);
    patched[14] = 0;
    patched[15] = static_cast<uint8_t>(n);
    IBuffer p(patched);
    Header d;
    EXPECT_FALSE(d.decode(p));
    EXPECT_EQ(0u, p.used());
  }
}

TEST(Header, EncodeFailsWhenTheFieldsDoNotFit) {
  Header h(Header::CP_REQ_SP, 1, 2, 0);
  for (size_t room = 0; room < 24; ++room) {
    OBufferOwner out(room);
    EXPECT_FALSE(h.encode(out)) << room;
  }
  OBufferOwner exact(24);
  EXPECT_TRUE(h.encode(exact));
}

TEST(Header, RetransmissionCountAndReservedBits) {
  Header h(Header::DATA, 0, 2, 0);
  h.setRetrans(9);
  EXPECT_EQ(1, h.retrans());
  EXPECT_EQ(1, h.getRetrans());

  // Bits 3-7 of the reserved byte come from the wire and stay.
  std::vector<uint8_t> bytes = raw(0x00, 16, 16);
  bytes[10] = 0x08;
  IBuffer in(bytes);
  ASSERT_TRUE(h.decode(in));
  EXPECT_TRUE(h.isReservedNonZero());
  EXPECT_EQ(0, h.retrans());
  EXPECT_NE(std::string::npos, printed(h).find(" r=0 "));
  h.setRetrans(6);
  EXPECT_EQ(0x0E, encoded(h)[10]);
  h.setRetrans(0);
  EXPECT_EQ(0x08, encoded(h)[10]);
}

TEST(Header, FlagAndLengthSetters) {
  Header h(Header::STATS, 0, 2, 0);
  h.setTotalLength(65536);
  EXPECT_EQ(0, h.length());
  h.setTotalLength(65537 + 20);
  EXPECT_EQ(21, h.length());
  h.modifyFlags(0x03, 0);
  EXPECT_EQ(0x03, h.flags());
  h.modifyFlags(0x80, 0x01);
  EXPECT_EQ(0x82, h.flags());
  EXPECT_EQ(24u, h.calculateHeaderLength());
  h.resetFlags(0x40);
  EXPECT_EQ(0x40, h.flags());
  EXPECT_EQ(18u, h.calculateHeaderLength());
  h.setVersion(5);
  EXPECT_EQ(5, h.version());
}

TEST(Header, TypeNames) {
  struct Case {
    unsigned code;
    const char* name;
  };
  const Case cases[] = {
      {1, "SP_ATTACH"},  {2, "SP_AUTH"},     {3, "SP_ALIVE"},    {4, "SP_DETACH"},
      {11, "CP_REQ_SP"}, {12, "CP_CONN_SP"}, {13, "CP_DISC_SP"}, {21, "GW_CONN"},
      {22, "DATA"},      {23, "GW_CONN_U"},  {30, "PROBE"},      {31, "STATS"},
      {128, "U_INVITE"}, {129, "U_ATTACH"},  {130, "U_ALIVE"},   {131, "U_CONNECT"},
      {132, "U_DEBUG"},  {133, "U_PUSH"},    {0, "Unknown"},     {5, "Unknown"},
      {32, "Unknown"},   {0x86, "Unknown"},  {0x87, "Unknown"},  {255, "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.name, Header::typeName(static_cast<uint8_t>(c.code))) << c.code;
    EXPECT_STREQ(c.name, Header(static_cast<Header::type_t>(c.code), 0, 2, 0).strtype()) << c.code;
  }
}

TEST(Header, Print) {
  struct Case {
    const char* name;
    Header::type_t type;
    uint8_t flags;  // replaces the constructed flags when set
    uint8_t retrans;
    const char* text;
  };
  const Case cases[] = {
      {"plain DATA", Header::DATA, 0x00, 0,
       "==== Packet  : DATA Request L=16 (0.0.0) l=16 v=2 s=7 f= t=0x0"},
      {"request with controller part", Header::CP_REQ_SP, 0x80, 0,
       "==== Packet  : CP_REQ_SP Request L=24 (0.0.0) l=24 v=2 s=7 f=N"},
      {"every named flag", Header::CP_CONN_SP, 0xC3, 2,
       "==== Packet  : CP_CONN_SP Response L=24 (0.0.0) l=26 v=2 s=7 r=2 f=RETN t=0x0"},
      {"unnamed bits in hexadecimal", Header::STATS, 0x24, 0,
       "==== Packet  : STATS Request L=16 (0.0.0) l=16 v=2 s=7 f= 0x24"},
      {"tag flag on another type", Header::U_PUSH, 0x41, 0,
       "==== Packet  : U_PUSH Response L=16 (0.0.0) l=18 v=2 s=7 f=RT t=0x0"},
      {"unknown type", static_cast<Header::type_t>(0x86), 0x00, 0,
       "==== Packet  : Unknown Request L=16 (0.0.0) l=16 v=2 s=7 f="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h(c.type, 7, 2, 0);
    if (c.flags != 0) h.resetFlags(c.flags);
    h.setRetrans(c.retrans);
    std::ostringstream os;
    os << h << ' ' << 255;
    EXPECT_EQ(std::string(c.text) + " 255", os.str()) << "the stream stays decimal";
  }

  // TSI, tag and length from the wire.
  const std::vector<uint8_t> wire = {0, 0, 0,    1, 0, 0, 0,  2,    22,
                                     2, 0, 0x40, 0, 9, 0, 18, 0x01, 0xAF};
  Header h;
  IBuffer in(wire);
  ASSERT_TRUE(h.decode(in));
  EXPECT_EQ("==== Packet  : DATA Request L=18 (1.2.0) l=18 v=2 s=9 f=T t=0x1af", printed(h));
}

class HeaderVersion : public ::testing::Test {
 protected:
  void TearDown() override {
    Configuration::instance->updateItem(1, "protocolInitiatorVersion=0");
    Configuration::instance->updateItem(2, "protocolResponderVersion=0");
  }
  test::ScopedConfigurationLocated located_;
};

TEST_F(HeaderVersion, DefaultKeysAcceptExactlyTheCurrentVersion) {
  EXPECT_TRUE(Header::isVersionCurrent(2));
  EXPECT_FALSE(Header::isVersionCurrent(1));
  EXPECT_FALSE(Header::isVersionCurrent(3));
  for (int v : {0, 1, 3, 255}) {
    EXPECT_FALSE(Header::isVersionValidInitiator(v)) << v;
    EXPECT_FALSE(Header::isVersionValidResponder(v)) << v;
  }
  EXPECT_TRUE(Header::isVersionValidInitiator(2));
  EXPECT_TRUE(Header::isVersionValidResponder(2));
}

TEST_F(HeaderVersion, ConfiguredInitiatorVersion) {
  ASSERT_TRUE(Configuration::instance->updateItem(1, "protocolInitiatorVersion=3"));
  EXPECT_TRUE(Header::isVersionValidInitiator(3));
  EXPECT_FALSE(Header::isVersionValidInitiator(2));
  EXPECT_TRUE(Header::isVersionValidResponder(2));
  EXPECT_FALSE(Header::isVersionValidResponder(3));

  ASSERT_TRUE(Configuration::instance->updateItem(2, "protocolResponderVersion=1"));
  EXPECT_TRUE(Header::isVersionValidResponder(1));
  EXPECT_FALSE(Header::isVersionValidResponder(2));
}

}  // namespace
}  // namespace trelk
