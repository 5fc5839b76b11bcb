/*
 * Checks the bytes of the discovery protocol without sockets: buildRequest for what a search sends
 * and readAnswer for what it accepts. Answers are made by hand from answerDev1(), a valid one of
 * 29 bytes, which the tests cut, overwrite or extend at fixed offsets. The local read() passes
 * them to readAnswer together with a fixed sender and local address and returns the verdict. The
 * peer is looked at after an accepted answer, not after a rejected one.
 */
#include "util/discovery/discovery_wire.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace discovery {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// In a call, a braced element such as {0} is a Bytes with that one byte, not a vector of that
// length, because list initialization prefers the element list. This lets the tests write fields
// next to each other.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const udp::endpoint kSender(make_address("198.18.0.1"), 40000);
const boost::asio::ip::address kLocal = make_address("198.18.0.2");

// The answer of device "dev1" at 198.18.0.9:5570, a MicroDevice with VERSION "1.2".
Bytes answerDev1() {
  // Offsets the tests rely on: address at 12 to 15, port at 16 and 17, type at 18, id at 19 to 22,
  // its zero at 23 and the info entries from 24 on. The port is in network byte order: 0x15 * 256
  // + 0xc2 = 5376 + 194 = 5570.
  return concat({{0x00, 0x80, 0x00, 0x01},  // magic
                 {0x00, 0x00, 0x00, 0x00},  // zero
                 {0xde, 0xad, 0xbe, 0xef},  // not interpreted
                 {198, 18, 0, 9},           // address
                 {0x15, 0xc2},              // port 5570
                 {0x01},                    // MicroDevice
                 bytesOf("dev1"), {0x00},   // id
                 {0x01}, bytesOf("1.2"), {0x00}});  // VERSION
}

AnswerVerdict read(const Bytes& answer, const std::string& searched, LocalDiscoveredPeer& peer) {
  // An exactly sized block, so that a read past the end is caught by the address sanitizer.
  std::unique_ptr<uint8_t[]> block(new uint8_t[answer.empty() ? 1 : answer.size()]);
  std::copy(answer.begin(), answer.end(), block.get());
  // readAnswer also reports an id through this argument. The tests here do not look at it.
  std::string deviceId;
  return readAnswer(block.get(), answer.size(), kSender, kLocal, searched, peer, deviceId);
}

std::string printed(const MicroInfo& info) {
  std::ostringstream out;
  info.print(out);
  return out.str();
}

TEST(DiscoveryWire, RequestForOneId) {
  EXPECT_EQ(buildRequest("dev1"), concat({{0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, bytesOf("dev1"), {0}}));
  EXPECT_EQ(buildRequest("*"), concat({{0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {'*', 0}}));
  // An empty id still gets its closing zero: 12 + 0 + 1 bytes.
  EXPECT_EQ(buildRequest("").size(), 13u);
}

TEST(DiscoveryWire, LongIdIsCutTo255Bytes) {
  const Bytes request = buildRequest(std::string(300, 'x'));
  // 12 header bytes, 255 of the 300 id bytes and the zero. An id of exactly 255 bytes is not cut
  // and gives the same size, as the last line of this test shows.
  ASSERT_EQ(request.size(), 268u);
  EXPECT_EQ(Bytes(request.begin() + 12, request.end() - 1), Bytes(255, 'x'));
  EXPECT_EQ(request.back(), 0);
  EXPECT_EQ(buildRequest(std::string(255, 'y')).size(), 268u);
}

TEST(DiscoveryWire, AnswerWithAddressGivesAddressAndPort) {
  LocalDiscoveredPeer peer;
  ASSERT_EQ(read(answerDev1(), "dev1", peer), AnswerVerdict::kAccepted);
  EXPECT_EQ(peer.id, "dev1");
  EXPECT_EQ(peer.type, 1);
  EXPECT_EQ(peer.endpoint, udp::endpoint(make_address("198.18.0.9"), 5570));
  EXPECT_EQ(peer.localAddress, kLocal);
  EXPECT_EQ(printed(peer.info), ",microVERSION:1.2");
}

TEST(DiscoveryWire, AnswerWithAddressZeroGivesTheSender) {
  Bytes answer = answerDev1();
  // Clears the address and leaves the port bytes at 5570, so the expected port 40000 can have come
  // only from the sender.
  std::fill(answer.begin() + 12, answer.begin() + 16, 0);
  LocalDiscoveredPeer peer;
  ASSERT_EQ(read(answer, "dev1", peer), AnswerVerdict::kAccepted);
  EXPECT_EQ(peer.endpoint, kSender);  // the port field is not used either
}

TEST(DiscoveryWire, InfoEntries) {
  struct Case {
    const char* name;
    Bytes entries;
    const char* printed;
  } cases[] = {
      {"none", {}, ""},
      {"two keys", concat({{1}, bytesOf("2.0"), {0}, {2}, bytesOf("http://d"), {0}}), ",microVERSION:2.0,microURL:http://d"},
      {"key twice keeps the last", concat({{1}, bytesOf("a"), {0}, {1}, bytesOf("b"), {0}}), ",microVERSION:b"},
      {"empty value", {4, 0}, ",microLOCAL_CONNECTION:"},
      {"cut last entry dropped", concat({{1}, bytesOf("a"), {0}, {2}, bytesOf("cut")}), ",microVERSION:a"},
      {"lone key byte dropped", concat({{6}, bytesOf("p"), {0}, {5}}), ",microLOCAL_CONNECTION_PSK:p"},
  };
  const Bytes good = answerDev1();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps bytes 0 to 23 and drops the VERSION entry, so that the case's own entries follow the
    // id directly. An entry is a key byte, the value and a zero. One that lacks the zero is
    // dropped without rejecting the answer.
    Bytes answer(good.begin(), good.begin() + 24);  // through the id's zero
    answer.insert(answer.end(), c.entries.begin(), c.entries.end());
    LocalDiscoveredPeer peer;
    ASSERT_EQ(read(answer, "dev1", peer), AnswerVerdict::kAccepted);
    EXPECT_EQ(printed(peer.info), c.printed);
  }
}

TEST(DiscoveryWire, RejectedAnswers) {
  const Bytes good = answerDev1();
  // Changes one byte in a copy, so `good` stays valid for the next case.
  auto with = [&](size_t offset, uint8_t value) {
    Bytes b = good;
    b[offset] = value;
    return b;
  };
  // The cases follow the order of the checks: length, header, the id's zero, then the id itself.
  // Nineteen bytes plus 'd' reach the minimum of 20 and so fail for the missing zero, not for the
  // length. The id has to match as a whole: neither "dev" nor "dev10" passes for "dev1".
  struct Case {
    const char* name;
    Bytes answer;
    AnswerVerdict verdict;
  } cases[] = {
      {"19 bytes", Bytes(good.begin(), good.begin() + 19), AnswerVerdict::kTooShort},
      {"empty", Bytes(), AnswerVerdict::kTooShort},
      {"header 00 80 00 02", with(3, 0x02), AnswerVerdict::kInvalidHeader},
      {"request magic", with(1, 0x00), AnswerVerdict::kInvalidHeader},
      {"bytes 4-7 not zero", with(7, 0x01), AnswerVerdict::kInvalidHeader},
      {"id without its zero", Bytes(good.begin(), good.begin() + 23), AnswerVerdict::kNoId},
      {"20 bytes, id without zero", concat({Bytes(good.begin(), good.begin() + 19), {'d'}}), AnswerVerdict::kNoId},
      {"other device", concat({Bytes(good.begin(), good.begin() + 19), bytesOf("dev2"), {0}}),
       AnswerVerdict::kOtherDevice},
      {"prefix of the id", concat({Bytes(good.begin(), good.begin() + 19), bytesOf("dev"), {0}}),
       AnswerVerdict::kOtherDevice},
      {"id with the id as prefix", concat({Bytes(good.begin(), good.begin() + 19), bytesOf("dev10"), {0}}),
       AnswerVerdict::kOtherDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalDiscoveredPeer peer;
    EXPECT_EQ(read(c.answer, "dev1", peer), c.verdict) << verdictName(read(c.answer, "dev1", peer));
  }
}

TEST(DiscoveryWire, EveryIdIsAcceptedBySearchForAll) {
  const Bytes good = answerDev1();
  // The empty id gives 19 + 1 = 20 bytes, the shortest answer that is accepted. The id of 300
  // bytes shows that the cut to 255 applies to requests and not to received ids.
  for (const std::string& id : {std::string("dev2"), std::string(""), std::string("*"), std::string(300, 'z')}) {
    Bytes answer = concat({Bytes(good.begin(), good.begin() + 19), bytesOf(id), {0}});
    LocalDiscoveredPeer peer;
    ASSERT_EQ(read(answer, kAllDevices, peer), AnswerVerdict::kAccepted) << id;
    EXPECT_EQ(peer.id, id);
  }
}

TEST(DiscoveryWire, EveryPrefixOfAnAnswer) {
  const Bytes good = answerDev1();
  // Up to 19 bytes the answer is too short, from 20 to 23 the id's zero is missing, and from 24 on
  // it is accepted. The VERSION entry ends with the last byte, so it counts at 29 bytes and is
  // dropped at 24 to 28.
  for (size_t n = 0; n <= good.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << n << " bytes");
    LocalDiscoveredPeer peer;
    const AnswerVerdict verdict = read(Bytes(good.begin(), good.begin() + n), "dev1", peer);
    if (n < 20) {
      EXPECT_EQ(verdict, AnswerVerdict::kTooShort);
    } else if (n < 24) {
      EXPECT_EQ(verdict, AnswerVerdict::kNoId);
    } else {
      ASSERT_EQ(verdict, AnswerVerdict::kAccepted);
      EXPECT_EQ(peer.info.size(), n == good.size() ? 1u : 0u);
    }
  }
}

TEST(DiscoveryWire, PeerTypeTexts) {
  EXPECT_EQ(peerTypeText(1), "MicroDevice");
  EXPECT_EQ(peerTypeText(2), "ServerPeer");
  EXPECT_EQ(peerTypeText(3), "GSP");
  // Types without a name are given in hexadecimal without leading zeros.
  EXPECT_EQ(peerTypeText(0x07), "0x7");
  EXPECT_EQ(peerTypeText(0), "0x0");
  EXPECT_EQ(peerTypeText(0xab), "0xab");
}

}  // namespace
}  // namespace discovery
}  // namespace trelk
