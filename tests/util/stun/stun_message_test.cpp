/*
 * Pins how STUN messages are written to bytes and read back, and how address attributes turn into
 * endpoints. The encoding tests compare exact bytes; the decoding tests feed in hex strings, cut
 * or extended messages and the RFC 5769 samples, then check the fields. Decoding is lenient at
 * message level: a cut message still counts as decoded and keeps what was complete, so the checks
 * on its fields matter more than the returned bool. A single attribute or address value, by
 * contrast, parses whole or not at all. The tests share helpers and constant vectors but no
 * mutable state, so they can run in any order.
 */
#include "util/stun/stun_message.h"

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "support/test_certs.h"  // fromHex
#include "support/truncation.h"
#include "util/buffer.h"
#include "util/stun/stun_attribute.h"
#include "util/stun/stun_utils.h"

namespace trelk {
namespace stun {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using trelk::test::fromHex;

#include "vectors/rfc5769_vectors.inc"

// Copies the id into a vector so that it can be compared with fromHex() output or spliced into
// expected wire bytes.
std::vector<uint8_t> idBytes(const StunMessage& m) {
  return std::vector<uint8_t>(m.transactionId.bytes().begin(), m.transactionId.bytes().end());
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; after a
// failed decode the caller still gets the message, as far as it was filled.
StunMessage decoded(const std::vector<uint8_t>& bytes) {
  StunMessage m;
  EXPECT_TRUE(m.decode(bytes));
  return m;
}

// The 28 bytes are a 20-byte header, a 4-byte attribute header and a 4-byte value. The attribute
// is there even when both flags are off, with a value of zero.
TEST(StunMessageTest, BindingRequestsAre28BytesWithOneChangeRequest) {
  struct Case {
    bool changePort, changeIp;
    uint8_t flags;
  };
  const Case cases[] = {{false, false, 0x00}, {true, false, 0x02}, {false, true, 0x04}, {true, true, 0x06}};
  std::vector<std::vector<uint8_t>> ids;
  for (const Case& c : cases) {
    // Without the cast the uint8_t would be printed as a character, not as a number.
    SCOPED_TRACE(static_cast<int>(c.flags));
    const StunMessage m = StunMessageBindingRequest::create(c.changePort, c.changeIp);
    const std::vector<uint8_t> wire = m.encode();
    ASSERT_EQ(wire.size(), 28u);
    std::vector<uint8_t> expected = {
        0x00, 0x01,              // Binding Request
        0x00, 0x08,              // message length: one 8-byte attribute
        0x21, 0x12, 0xA4, 0x42,  // cookie
    };
    const std::vector<uint8_t> id = idBytes(m);
    // The id differs on every run, so the expected bytes take it from the message itself; the
    // other 16 bytes are fixed.
    expected.insert(expected.end(), id.begin(), id.end());
    const std::vector<uint8_t> changeRequest = {
        0x00, 0x03,            // CHANGE-REQUEST
        0x00, 0x04,            // length
        0x00, 0x00, 0x00, c.flags,
    };
    expected.insert(expected.end(), changeRequest.begin(), changeRequest.end());
    EXPECT_EQ(wire, expected);
    ids.push_back(id);
  }
  // Each request must draw its own id, since the id is what ties an answer to its request. The
  // four ids are compared pairwise, six comparisons in all.
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

// These defaults are also what a decode leaves in place for header fields the input does not
// reach.
TEST(StunMessageTest, NewMessageHasCookieTypeZeroAndNoAttributes) {
  StunMessage m;
  EXPECT_EQ(m.cookie, kMagicCookie);
  EXPECT_EQ(m.type, 0);
  EXPECT_TRUE(m.attributes.empty());
  const std::vector<uint8_t> wire = m.encode();
  ASSERT_EQ(wire.size(), 20u);
  EXPECT_EQ(wire[2], 0);
  EXPECT_EQ(wire[3], 0);
}

// The two lengths count differently: the attribute's own length stays 5, while the message length
// is 4 + 5 + 3 = 12. A reader needs the 5 to tell the value from its padding.
TEST(StunMessageTest, FiveByteValueIsPaddedToEight) {
  StunMessage m;
  m.type = 0x0101;
  m.attributes.push_back(StunAttribute{0x8022, {1, 2, 3, 4, 5}});
  const std::vector<uint8_t> wire = m.encode();
  ASSERT_EQ(wire.size(), 20u + 12u);
  EXPECT_EQ(wire[2], 0x00);
  EXPECT_EQ(wire[3], 12);  // message length counts the padding
  const std::vector<uint8_t> attribute(wire.begin() + 20, wire.end());
  EXPECT_EQ(attribute, (std::vector<uint8_t>{0x80, 0x22, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST(StunMessageTest, RoundTripKeepsTypeCookieIdAndValues) {
  StunMessage m;
  m.type = 0x0111;
  m.cookie = 0xDEADBEEF;  // a foreign cookie is carried like any other
  // Covers an aligned value, one that needs padding, an empty one and the longest a 16-bit length
  // can state. Together they take 12 + 8 + 4 + 65540 = 65564 bytes, more than the 16-bit message
  // length can express, so getting all four back shows that decoding goes by the bytes it is
  // given, not by that header field.
  m.attributes = {StunAttribute{0x0001, {0, 1, 0x12, 0x34, 10, 0, 0, 1}},
                  StunAttribute{0x0006, {'a', 'b', 'c'}},
                  StunAttribute{0x8022, {}},
                  StunAttribute{0x0000, std::vector<uint8_t>(65535, 7)}};
  const StunMessage back = decoded(m.encode());
  EXPECT_EQ(back.type, m.type);
  EXPECT_EQ(back.cookie, m.cookie);
  EXPECT_EQ(back.transactionId, m.transactionId);
  EXPECT_EQ(back.attributes, m.attributes);
}

TEST(StunMessageTest, BytesEndingInsideAValueKeepTheAttributesBeforeIt) {
  StunMessage m;
  m.type = 0x0101;
  m.attributes = {StunAttribute{0x0001, {0, 1, 0, 80, 1, 2, 3, 4}}, StunAttribute{0x0005, {0, 1, 0, 81, 5, 6, 7, 8}}};
  std::vector<uint8_t> wire = m.encode();
  // Leaves 43 of 44 bytes, so the second value has 7 of its 8. That attribute is dropped whole
  // instead of being kept short, and the decode still succeeds.
  wire.resize(wire.size() - 1);
  const StunMessage back = decoded(wire);
  ASSERT_EQ(back.attributes.size(), 1u);
  EXPECT_EQ(back.attributes[0], m.attributes[0]);
}

TEST(StunMessageTest, TrailingZerosBecomeTypeZeroAttributes) {
  StunMessage m;
  m.attributes = {StunAttributeChangeRequest::create(true, true)};
  std::vector<uint8_t> wire = m.encode();
  // The message length still says 8, yet the added bytes are read: each group of four zeros is an
  // attribute header with type 0 and length 0, so eight zeros give two attributes.
  wire.insert(wire.end(), 8, 0);
  const StunMessage back = decoded(wire);
  ASSERT_EQ(back.attributes.size(), 3u);
  EXPECT_EQ(back.attributes[1], (StunAttribute{0, {}}));
  EXPECT_EQ(back.attributes[2], (StunAttribute{0, {}}));
}

// A 32-byte Binding Response with one MAPPED-ADDRESS.
std::vector<uint8_t> mappedAnswer() {
  // The length 0x000c is 12, one attribute header plus 8 bytes of value; port 0x1f90 is 8080 and
  // 7f000001 is 127.0.0.1.
  return fromHex("0101000c2112a442" "0102030405060708090a0b0c" "00010008" "0001" "1f90" "7f000001");
}

TEST(StunMessageTest, EveryPrefixOfAnAnswerDecodesSafely) {
  const std::vector<uint8_t> whole = mappedAnswer();
  ASSERT_EQ(whole.size(), 32u);
  EXPECT_EQ(decoded(whole).attributes.size(), 1u);
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    // Exactly sized, so that a read past the end is caught by AddressSanitizer.
    const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    StunMessage m;
    // A new message already has an id of its own, so it must be noted before decoding to show that
    // a cut header leaves it alone.
    const TransactionId before = m.transactionId;
    EXPECT_TRUE(m.decode(prefix));
    EXPECT_TRUE(m.attributes.empty()) << "the attribute ends at 32 bytes";
    // Header fields are taken one by one as they become complete: with 5 bytes the type is already
    // the new one while the cookie is still the default.
    EXPECT_EQ(m.type, n >= 2 ? 0x0101 : 0);
    EXPECT_EQ(m.cookie, n >= 8 ? 0x2112a442u : kMagicCookie);
    if (n < 20) {
      EXPECT_EQ(m.transactionId, before) << "a cut id keeps the old one";
    } else {
      EXPECT_EQ(idBytes(m), fromHex("0102030405060708090a0b0c"));
    }
  }
}

TEST(StunMessageTest, CutHeaderReadsNoAttributeFromTheIdBytes) {
  // 19 bytes: the 11 id bytes there would read as an attribute of 7 bytes.
  const std::vector<uint8_t> cut = fromHex("010100002112a442" "00010007aabbccddeeff00");
  // An id that does not fit has to end the decoding. Going on from offset 8 would find type 1,
  // length 7 and exactly seven bytes of value.
  EXPECT_TRUE(decoded(cut).attributes.empty());
}

TEST(StunMessageTest, AttributeDecodeFailsWithoutMovingOrWriting) {
  const std::vector<uint8_t> whole = fromHex("000100050102030405");
  trelk::test::expectEveryPrefixFails(whole, [](const IBuffer& in) {
    // Starts with a recognisable type and value, so that a failed decode which had already stored
    // the type or part of the value would show.
    StunAttribute a{0x1234, {9}};
    const bool ok = a.decode(in);
    EXPECT_EQ(a, (StunAttribute{0x1234, {9}}));
    return ok;
  });
  IBuffer in(whole);
  StunAttribute a;
  ASSERT_TRUE(a.decode(in));
  // The position ends at 9, not at the padded 12; skipping to the next multiple of four is left to
  // the code that reads the whole message.
  EXPECT_EQ(in.used(), whole.size()) << "padding is not skipped by the attribute";
}

TEST(StunMessageTest, FindAttributeTakesTheFirst) {
  StunMessage m = decoded(mappedAnswer());
  m.attributes.push_back(StunAttribute{attr::MAPPED_ADDRESS, {0, 1, 0, 1, 1, 1, 1, 1}});
  EXPECT_EQ(StunUtils::getMappedAddress(m), udp::endpoint(make_address("127.0.0.1"), 8080));
  EXPECT_FALSE(m.findAttribute(attr::CHANGED_ADDRESS));
}

TEST(StunMessageTest, AddressValuesThatDoNotParse) {
  struct Case {
    const char* what;
    std::vector<uint8_t> value;
  };
  // An IPv4 value needs 8 bytes and an IPv6 value 20: one byte unused, the family, two of port,
  // then the address. The family 3 cases have just those sizes, so only the family can be the
  // reason to refuse them.
  const Case cases[] = {
      {"family 1, 7 bytes", {0, 1, 0, 80, 127, 0, 0}},
      {"family 3", {0, 3, 0, 80, 127, 0, 0, 1}},
      {"family 3, 20 bytes", std::vector<uint8_t>{0, 3, 0, 80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"family 2, 19 bytes", [] {
         std::vector<uint8_t> v(19, 0);
         v[1] = 2;
         return v;
       }()},
      {"header only", {0, 1, 0}},
      {"empty", {}},
  };
  // Supplies the cookie and id the XOR parser asks for; every case must fail whatever they are.
  StunMessage m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(StunAttributeAddress::parse(StunAttribute{attr::MAPPED_ADDRESS, c.value}));
    EXPECT_FALSE(StunAttributeXorAddress::parse(StunAttribute{attr::XOR_MAPPED_ADDRESS, c.value}, m));
  }
}

TEST(StunMessageTest, AddressParsesIgnoreTrailingBytesAndTheType) {
  // The first byte, 0xFF, is ignored like the trailing 0xEE, and 0x0D96 is port 3478. The made-up
  // type shows that choosing the right attribute is up to the caller.
  const StunAttribute v4{0x7777, {0xFF, 1, 0x0D, 0x96, 10, 1, 2, 3, 0xEE}};
  EXPECT_EQ(StunAttributeAddress::parse(v4), udp::endpoint(make_address("10.1.2.3"), 3478));
  StunAttribute v6{attr::OTHER_ADDRESS, {0, 2, 0, 1}};
  const auto raw = make_address("2001:db8::1").to_v6().to_bytes();
  v6.value.insert(v6.value.end(), raw.begin(), raw.end());
  const auto ep = StunAttributeAddress::parse(v6);
  ASSERT_TRUE(ep);
  EXPECT_EQ(*ep, udp::endpoint(make_address("2001:db8::1"), 1));
  EXPECT_EQ(ep->address().to_v6().scope_id(), 0u);
}

TEST(StunMessageTest, ChangedAddressBeforeOtherAddress) {
  const StunAttribute changed{attr::CHANGED_ADDRESS, {0, 1, 0, 2, 127, 0, 0, 2}};
  const StunAttribute other{attr::OTHER_ADDRESS, {0, 1, 0, 3, 127, 0, 0, 3}};
  // Present but unusable. OTHER-ADDRESS stands in only when CHANGED-ADDRESS is absent, not when it
  // fails to parse, so this case expects no address at all.
  const StunAttribute broken{attr::CHANGED_ADDRESS, {0, 3, 0, 2}};
  struct Case {
    const char* what;
    std::vector<StunAttribute> attributes;
    boost::optional<udp::endpoint> expected;
  };
  const Case cases[] = {
      {"both, other first", {other, changed}, udp::endpoint(make_address("127.0.0.2"), 2)},
      {"other only", {other}, udp::endpoint(make_address("127.0.0.3"), 3)},
      {"changed does not parse", {broken, other}, boost::none},
      {"neither", {}, boost::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StunMessage m;
    m.attributes = c.attributes;
    EXPECT_EQ(StunUtils::getChangedAddress(m), c.expected);
  }
}

// The plain getter does not fall back to the XOR form, so a caller can tell which of the two the
// server sent.
TEST(StunMessageTest, XorMappedOnlyGivesNoPlainMapped) {
  StunMessage m;
  ASSERT_TRUE(m.decode(fromHex(kRfc5769_ipv4_response)));
  EXPECT_FALSE(StunUtils::getMappedAddress(m));
  EXPECT_TRUE(StunUtils::getXorMappedAddress(m));
}

// The samples of RFC 5769, rebuilt by vectors/gen_rfc5769_vectors.py.
struct Rfc5769Case {
  const char* name;
  const char* hex;
  uint16_t type;
  std::vector<uint16_t> types;
  // Being null also marks the sample as the request, which selects the expected software text and
  // the checks for request attributes.
  const char* xorMapped;  // null: none
};

TEST(StunMessageTest, Rfc5769SamplesDecode) {
  const Rfc5769Case cases[] = {
      {"request", kRfc5769_request, 0x0001, {0x8022, 0x0024, 0x8029, 0x0006, 0x0008, 0x8028}, nullptr},
      {"IPv4 response", kRfc5769_ipv4_response, 0x0101, {0x8022, 0x0020, 0x0008, 0x8028}, "192.0.2.1"},
      {"IPv6 response", kRfc5769_ipv6_response, 0x0101, {0x8022, 0x0020, 0x0008, 0x8028},
       "2001:db8:1234:5678:11:2233:4455:6677"},
  };
  for (const Rfc5769Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> wire = fromHex(c.hex);
    const StunMessage m = decoded(wire);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.cookie, kMagicCookie);
    EXPECT_EQ(idBytes(m), fromHex("b7e7a701bc34d686fa87dfae"));
    std::vector<uint16_t> types;
    for (const StunAttribute& a : m.attributes) types.push_back(a.type);
    // Compares the order as well as the set: attributes stay in wire order, including those this
    // code has no parser for.
    EXPECT_EQ(types, c.types);
    // The space padding of the samples is skipped; values come without it.
    const boost::optional<StunAttribute> software = m.findAttribute(0x8022);
    ASSERT_TRUE(software);
    const std::string text(software->value.begin(), software->value.end());
    EXPECT_EQ(text, c.xorMapped ? "test vector" : "STUN test client");
    if (!c.xorMapped) {
      const boost::optional<StunAttribute> user = m.findAttribute(0x0006);
      ASSERT_TRUE(user);
      EXPECT_EQ(std::string(user->value.begin(), user->value.end()), "evtj:h6vY");
      EXPECT_EQ(m.findAttribute(0x0024)->value, fromHex("6e0001ff"));
      EXPECT_EQ(m.findAttribute(0x8029)->value, fromHex("932ff9b151263b36"));
      EXPECT_FALSE(StunUtils::getXorMappedAddress(m));
    } else {
      EXPECT_EQ(StunUtils::getXorMappedAddress(m), udp::endpoint(make_address(c.xorMapped), 32853));
    }
    // Only the sizes of FINGERPRINT (0x8028) and MESSAGE-INTEGRITY (0x0008) are checked; neither
    // the checksum nor the HMAC is verified here.
    EXPECT_EQ(m.findAttribute(0x8028)->value.size(), 4u);
    EXPECT_EQ(m.findAttribute(0x0008)->value.size(), 20u);
  }
}

TEST(StunMessageTest, Rfc5769XorIpv4DoesNotDependOnTheId) {
  StunMessage m;  // a random id: only the cookie keys an IPv4 address
  // Worked through: 0xA147 ^ 0x2112 = 0x8055, port 32853, and 0xE112A643 ^ 0x2112A442 =
  // 0xC0000201, which is 192.0.2.1.
  const StunAttribute a{attr::XOR_MAPPED_ADDRESS, {0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}};
  EXPECT_EQ(StunAttributeXorAddress::parse(a, m), udp::endpoint(make_address("192.0.2.1"), 32853));
}

TEST(StunMessageTest, Rfc5769XorIpv6NeedsTheId) {
  StunMessage m = decoded(fromHex(kRfc5769_ipv6_response));
  const StunAttribute a = *m.findAttribute(attr::XOR_MAPPED_ADDRESS);
  // In an IPv6 address the cookie covers the first 4 bytes and the id the other 12. With a new id
  // the parse still succeeds but yields another address, while the port, keyed by the cookie
  // alone, stays right.
  m.transactionId.init();
  const auto other = StunAttributeXorAddress::parse(a, m);
  ASSERT_TRUE(other);
  EXPECT_NE(other->address(), make_address("2001:db8:1234:5678:11:2233:4455:6677"));
  EXPECT_EQ(other->port(), 32853);
}

TEST(StunMessageTest, TransactionIdOrderIsUnsignedBytewise) {
  std::array<uint8_t, 12> a{}, b{};
  b[0] = 0x80;  // high bit: a signed compare would put it first
  // The largest last byte must not outweigh the first one, so a comparison starting from the wrong
  // end fails too.
  a[11] = 0xFF;
  EXPECT_TRUE(TransactionId(a) < TransactionId(b));
  EXPECT_FALSE(TransactionId(b) < TransactionId(a));
  std::ostringstream os;
  os << TransactionId(b);
  // Each byte prints as two hex digits, leading zeros included, giving 24 digits for the 12 bytes.
  EXPECT_EQ(os.str(), "TransactionId: 800000000000000000000000");
}

}  // namespace
}  // namespace stun
}  // namespace trelk
