/*
 * Encodes key-value payloads, decodes them again and compares the entries, their order and the
 * exact wire bytes. PayloadBasestationAuth serves as the concrete class, while the entries are
 * read through its PayloadKeyValue base or through a typed lookup in a chain. Both directions are
 * pushed to their limits: too little room, cut input and a total that the length field cannot
 * hold.
 */
#include "comm/packet/payload_key_value.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/payloads.h"
#include "payload_bytes.h"

namespace trelk {
namespace {

using test::Bytes;
using test::decodeOne;
using test::encoded;
using test::printed;

typedef PayloadKeyValue::entries_t Entries;
typedef std::vector<std::pair<std::string, std::string>> Ordered;

// Turns the entries into a plain sequence, so that a comparison also covers the order of entries
// whose keys are equal.
Ordered ordered(const Entries& entries) { return Ordered(entries.begin(), entries.end()); }

// Entries go in as b, a and come out as a, b. Each takes a 2-byte length before its key and
// another before its value, so 2 + 1 + 2 + 1 = 6 bytes, and two of them with the 4-byte header
// make 16.
TEST(PayloadKeyValue, EncodesInKeyOrder) {
  Entries entries;
  entries.emplace("b", "2");
  entries.emplace("a", "1");
  const PayloadBasestationAuth auth(Payload::BASESTATION_AUTH, entries);
  EXPECT_EQ(Payload::ENCODABLE, auth.state());
  EXPECT_EQ(0, auth.flags());
  EXPECT_EQ(16u, auth.length());
  const Bytes wire = {0x4F, 0x00, 0x00, 0x10,  //
                      0x00, 0x01, 'a', 0x00, 0x01, '1',
                      0x00, 0x01, 'b', 0x00, 0x01, '2'};
  EXPECT_EQ(wire, encoded(auth));
  // Tries each room from 0 to 15 bytes, one short of enough at the end. The encoder must write
  // nothing in any of them, not even a header or the first entry.
  for (size_t room = 0; room < wire.size(); ++room) {
    OBufferOwner out(room);
    EXPECT_FALSE(auth.encode(out));
    EXPECT_EQ(0u, out.used());
  }

  size_t used = 0;
  std::shared_ptr<Payload> back = decodeOne(wire, &used);
  ASSERT_TRUE(back);
  EXPECT_EQ(wire.size(), used);
  EXPECT_EQ(Payload::DECODED, back->state());
  // Found through the chain as the basestation's class.
  Payloads chain;
  chain.push_back(back);
  std::shared_ptr<PayloadBasestationAuth> found =
      chain.getPayloadTyped<PayloadBasestationAuth>(Payload::BASESTATION_AUTH);
  ASSERT_TRUE(found);
  EXPECT_EQ((Ordered{{"a", "1"}, {"b", "2"}}), ordered(found->entries()));
  EXPECT_EQ(wire, encoded(*found));
}

TEST(PayloadKeyValue, EqualKeysAndEmptyTexts) {
  Entries entries;
  entries.emplace("k", "first");
  entries.emplace("", "");
  entries.emplace("k", "second");
  const PayloadBasestationAuth auth(Payload::BASESTATION_AUTH, entries);
  const Bytes wire = encoded(auth);
  // The empty key sorts first and shows as two zero lengths, the four zero bytes here. The total
  // is 4 + 4 + 10 + 11 = 29, or 0x1D.
  EXPECT_EQ((Bytes{0x4F, 0x00, 0x00, 0x1D, 0, 0, 0, 0}), Bytes(wire.begin(), wire.begin() + 8));
  std::shared_ptr<Payload> back = decodeOne(wire);
  ASSERT_TRUE(back);
  const auto* kv = dynamic_cast<const PayloadKeyValue*>(back.get());
  ASSERT_NE(nullptr, kv);
  // Both entries under k survive in the order they were inserted, so a decoder that overwrote or
  // merged equal keys would fail here.
  EXPECT_EQ((Ordered{{"", ""}, {"k", "first"}, {"k", "second"}}), ordered(kv->entries()));

  const PayloadBasestationAuth empty(Payload::BASESTATION_AUTH, Entries());
  EXPECT_EQ((Bytes{0x4F, 0x00, 0x00, 0x04}), encoded(empty));
  std::shared_ptr<Payload> none = decodeOne({0x4F, 0x00, 0x00, 0x04});
  ASSERT_TRUE(none);
  EXPECT_EQ(Payload::DECODED, none->state());
  EXPECT_TRUE(dynamic_cast<const PayloadKeyValue&>(*none).entries().empty());
}

TEST(PayloadKeyValue, CutEntryKeepsTheOnesBefore) {
  struct Case {
    const char* name;
    Bytes body;
    Ordered entries;
    size_t unread;
  };
  const Bytes first = {0x00, 0x01, 'a', 0x00, 0x01, '1'};
  // Unread is what remains from the start of the cut entry. In the first case the value claims 5
  // bytes and has 1, so the cursor goes back over the entry's key too and leaves all 6 bytes.
  const Case cases[] = {
      {"second value cut", test::concat({first, {0x00, 0x01, 'b', 0x00, 0x05, '2'}}), {{"a", "1"}}, 6},
      {"second value length cut", test::concat({first, {0x00, 0x01, 'b', 0x00}}), {{"a", "1"}}, 4},
      {"second key cut", test::concat({first, {0x00, 0x09, 'b'}}), {{"a", "1"}}, 3},
      {"one stray byte", test::concat({first, {0x00}}), {{"a", "1"}}, 1},
      {"first key length past the end", {0xFF, 0xFF, 'x'}, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IBuffer body(c.body);
    const PayloadBasestationAuth auth(Payload::BASESTATION_AUTH, body);
    // A cut entry is not an error: the payload still counts as decoded and holds the entries
    // before the cut. A caller who needs to know about the rest has to look at the buffer.
    EXPECT_EQ(Payload::DECODED, auth.state());
    EXPECT_EQ(c.entries, ordered(auth.entries()));
    EXPECT_EQ(c.unread, body.free());
  }
}

// The values can be credentials, so neither the payload's own print nor the stream operator of a
// chain may give out a key, a value or even a header line.
TEST(PayloadKeyValue, PrintsNothing) {
  Entries entries;
  entries.emplace("token", "secret-value");
  EXPECT_EQ("", printed(PayloadBasestationAuth(Payload::BASESTATION_AUTH, entries)));
  std::ostringstream os;
  Payloads chain;
  chain.push_back(std::make_shared<PayloadBasestationAuth>(Payload::BASESTATION_AUTH, entries));
  os << chain;
  EXPECT_EQ("", os.str());
}

TEST(PayloadKeyValue, RefusesWhatTheLengthFieldCannotDescribe) {
  Entries entries;
  entries.emplace("a", std::string(40000, 'x'));
  entries.emplace("b", std::string(30000, 'y'));
  const PayloadBasestationAuth auth(Payload::BASESTATION_AUTH, entries);
  // The entries take 40005 and 30005 bytes, 70014 with the header, which is above the 65535 of a
  // 16-bit length. Each would fit alone, and the buffer has room for both, so the refusal can come
  // only from the total.
  OBufferOwner out(80000);
  EXPECT_FALSE(auth.encode(out));
  EXPECT_EQ(0u, out.used());
}

}  // namespace
}  // namespace trelk
