#include "comm/packet/payload_nonce.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "payload_bytes.h"
#include "support/capture_log.h"
#include "support/truncation.h"

namespace trelk {
namespace {

using test::Bytes;
using test::counting;
using test::decodeOne;
using test::encoded;
using test::printed;

TEST(PayloadNonce, GoldenBytes) {
  const Bytes two = {0xDE, 0xAD};
  struct Case {
    const char* name;
    std::shared_ptr<Payload> payload;
    Bytes wire;
  };
  const Case cases[] = {
      {"NONCE", std::make_shared<PayloadNonce>(2, two.data()), {0x32, 0x00, 0x00, 0x06, 0xDE, 0xAD}},
      {"empty NONCE", std::make_shared<PayloadNonce>(0, two.data()), {0x32, 0x00, 0x00, 0x04}},
      {"NONCE without bytes", std::make_shared<PayloadNonce>(5, nullptr), {0x32, 0x00, 0x00, 0x04}},
      {"RANDOM", std::make_shared<PayloadRandom>(2, two.data()), {0x51, 0x00, 0x00, 0x06, 0xDE, 0xAD}},
      {"KEY_ID", std::make_shared<PayloadKeyId>(2, two.data()), {0x52, 0x00, 0x00, 0x06, 0xDE, 0xAD}},
      {"NONCE_ID",
       std::make_shared<PayloadNonceId>(0x01020304, 2, two.data()),
       {0x33, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x03, 0x04, 0xDE, 0xAD}},
      {"NOTIFY 0x8004",
       std::make_shared<PayloadNotify>(0x8004, 0, nullptr),
       {0x34, 0x00, 0x00, 0x08, 0x00, 0x00, 0x80, 0x04}},
      {"PIGGY",
       std::make_shared<PayloadPiggy>(9, 2, two.data()),
       {0x3C, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x09, 0xDE, 0xAD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Payload::ENCODABLE, c.payload->state());
    EXPECT_EQ(c.wire.size(), c.payload->length());
    EXPECT_EQ(c.wire, encoded(*c.payload));

    // Round trip: the class of the type, the same bytes once more.
    size_t used = 0;
    std::shared_ptr<Payload> back = decodeOne(c.wire, &used);
    ASSERT_TRUE(back);
    EXPECT_EQ(c.wire.size(), used);
    EXPECT_EQ(Payload::DECODED, back->state());
    EXPECT_EQ(typeid(*c.payload), typeid(*back));
    EXPECT_EQ(c.wire, encoded(*back));

    // Short rooms write nothing.
    for (size_t room = 0; room < c.wire.size(); ++room) {
      OBufferOwner out(room);
      EXPECT_FALSE(c.payload->encode(out));
      EXPECT_EQ(0u, out.used());
    }
  }
}

TEST(PayloadNonce, GettersOfTheFamily) {
  const Bytes data = {1, 2, 3, 4};
  const PayloadNotify notify(0x8001, data.size(), data.data());
  uint32_t code = 0;
  size_t n = 0;
  const uint8_t* bytes = nullptr;
  ASSERT_TRUE(notify.getNotification(&code, &n, &bytes));
  EXPECT_EQ(0x8001u, code);
  EXPECT_EQ(4u, n);  // length 12 less the 8 fixed bytes
  EXPECT_EQ(12u, notify.length());
  EXPECT_EQ(data, Bytes(bytes, bytes + n));
  ASSERT_TRUE(notify.getNonce(&n, &bytes));
  EXPECT_EQ(4u, n);
  EXPECT_FALSE(notify.getPiggyback(&code, &n, &bytes));

  const PayloadPiggy piggy(7, data.size(), data.data());
  uint32_t id = 0;
  ASSERT_TRUE(piggy.getPiggyback(&id, &n, &bytes));
  EXPECT_EQ(7u, id);
  ASSERT_TRUE(piggy.getNotification(&id, &n, &bytes));
  EXPECT_EQ(7u, id);
  ASSERT_TRUE(piggy.getNonceId(&id, &n, &bytes));

  const PayloadNonce nonce(data.size(), data.data());
  EXPECT_FALSE(nonce.getNonceId(&id, &n, &bytes));
  const PayloadNonce copy(static_cast<const Payload&>(notify));  // the bytes after the code
  EXPECT_EQ(Payload::NONCE, copy.type());
  EXPECT_EQ(data, Bytes(copy.bytes().begin(), copy.bytes().end()));
  EXPECT_EQ(8u, copy.length());

  const boost::optional<std::vector<uint8_t>> some = nonce;
  ASSERT_TRUE(some);
  EXPECT_EQ(data, *some);
  const boost::optional<std::vector<uint8_t>> none = PayloadNonce(0, nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  PayloadNonce reused(0, nullptr);
  reused.init(2, data.data());
  EXPECT_EQ(6u, reused.length());
  EXPECT_EQ(Payload::ENCODABLE, reused.state());
}

TEST(PayloadNonce, ReceivedBodies) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  struct Case {
    Bytes wire;
    Payload::state_t state;
    size_t bytes;
  };
  const Case cases[] = {
      {{0x32, 0x00, 0x00, 0x04}, Payload::DECODED, 0},
      {{0x33, 0x00, 0x00, 0x07, 1, 2, 3}, Payload::DECODE_ERROR, 0},
      {{0x33, 0x00, 0x00, 0x08, 1, 2, 3, 4}, Payload::DECODED, 0},
      {{0x34, 0x00, 0x00, 0x06, 1, 2}, Payload::DECODE_ERROR, 0},
      {{0x3C, 0x00, 0x00, 0x09, 0, 0, 0, 1, 0xEE}, Payload::DECODED, 1},
      {{0x51, 0x00, 0x00, 0x05, 0xEE}, Payload::DECODED, 1},
      {{0x52, 0x00, 0x00, 0x05, 0xEE}, Payload::DECODED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Payload::typeName(c.wire[0]));
    std::shared_ptr<Payload> p = decodeOne(c.wire);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.state, p->state());
    size_t n = 99;
    const uint8_t* bytes = nullptr;
    ASSERT_TRUE(p->getNonce(&n, &bytes));
    EXPECT_EQ(c.bytes, n);
  }
  // The short NONCE_ID logs nothing of its own.
  EXPECT_TRUE(cap->absent("Can't read Nonce"));

  std::shared_ptr<Payload> id = decodeOne({0x33, 0x00, 0x00, 0x08, 0, 0, 0, 42});
  EXPECT_EQ("---- Payload : NONCE_ID l=8 f=- s=DECODED\nNonce Id     : 42\nNonce (len= 0):\nnone\n",
            printed(*id));
}

TEST(PayloadNonce, Prints) {
  const PayloadNonce empty(0, nullptr);
  EXPECT_EQ("---- Payload : NONCE l=4 f=- s=ENCODABLE\nnone\n", printed(empty));
  EXPECT_EQ("---- Payload : NOTIFY l=8 f=- s=ENCODABLE\nNotification : ERROR_CP_ACCESS (no data)\n",
            printed(PayloadNotify(0x8004, 0, nullptr)));
  EXPECT_NE(std::string::npos, printed(PayloadNotify(7, 0, nullptr)).find("Notification : Unknown(7) (no data)\n"));
  EXPECT_NE(std::string::npos, printed(PayloadNotify(3, 0, nullptr)).find("MICRO_ACK"));
  EXPECT_NE(std::string::npos, printed(PayloadNotify(0x800D, 0, nullptr)).find("ERROR_CP_ACCESS_BS"));
  EXPECT_NE(std::string::npos, printed(PayloadNotify(0x800E, 0, nullptr)).find("Unknown(32782)"));

  const Bytes two = {0xAB, 0xCD};
  const std::string piggy = printed(PayloadPiggy(5, 2, two.data()));
  EXPECT_EQ(0u, piggy.find("---- Payload : PIGGY l=10 f=- s=ENCODABLE\nPiggyID      : 5\n"
                           "Piggy. data  : length:  2:\n"));
  EXPECT_NE(std::string::npos, piggy.find("ab cd"));
  EXPECT_EQ("---- Payload : PIGGY l=8 f=- s=ENCODABLE\nPiggyID      : 5\nPiggy. data  : none\n",
            printed(PayloadPiggy(5, 0, nullptr)));
}

TEST(PayloadNonce, RandomPrintsOnlyItsSize) {
  const Bytes secret = {0x5A, 0xC3, 0x99, 0x17};
  const std::string text = printed(PayloadRandom(secret.size(), secret.data()));
  EXPECT_EQ("---- Payload : NONCE l=8 f=- s=ENCODABLE\n4 bytes\n", text);
  EXPECT_EQ(std::string::npos, text.find("5a"));
  const std::string dumped = printed(PayloadNonce(secret.size(), secret.data()));
  EXPECT_NE(std::string::npos, dumped.find("5a c3 99 17"));
}

TEST(PayloadNonce, NotifyDataShownByVerbosity) {
  const Bytes data = counting(0, 40);
  const PayloadNotify notify(0x8000, data.size(), data.data());
  struct Case {
    const char* enable;
    const char* joint;  // between the count and the dump
    size_t shown;
  };
  const Case cases[] = {{nullptr, ") ", 16}, {"default.verb1", "\n", 32}, {"default.verb2", "\n", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enable ? c.enable : "none");
    test::ScopedCaptureLog cap;
    if (c.enable != nullptr) Log::enableString(c.enable, __FILE__, __LINE__);
    const std::string text = printed(notify);
    const std::string head = "Notification : ERROR data(40" + std::string(c.joint);
    const size_t at = text.find(head);
    ASSERT_NE(std::string::npos, at) << text;
    std::ostringstream dump;
    dump << BufPH(data.data(), c.shown, 0);
    EXPECT_EQ(dump.str(), text.substr(at + head.size()));
  }
  // Up to 16 bytes are always shown whole.
  const PayloadNotify small(1, 16, data.data());
  std::ostringstream dump;
  dump << BufPH(data.data(), 16, 0);
  EXPECT_NE(std::string::npos, printed(small).find("ATTACH_OK data(16) " + dump.str()));
}

TEST(PayloadTime, TypeTimeAndEncoding) {
  std::shared_ptr<Payload> typed = decodeOne({0x3E, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x10});
  ASSERT_TRUE(typed);
  int type = -1;
  long t = -1;
  EXPECT_TRUE(typed->getTimeType(type));
  EXPECT_EQ(1, type);
  EXPECT_FALSE(typed->getTime(t));
  EXPECT_EQ("---- Payload : TIME l=9 f=- s=DECODED\nTime         : (1) 16\n", printed(*typed));

  const PayloadTime now;
  EXPECT_EQ(9u, now.length());
  EXPECT_EQ(Payload::ENCODABLE, now.state());
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  const Bytes wire = encoded(now);
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(9u, wire.size());
  EXPECT_EQ((Bytes{0x3E, 0x00, 0x00, 0x09, 0x00}), Bytes(wire.begin(), wire.begin() + 5));
  const uint32_t sent = (uint32_t(wire[5]) << 24) | (uint32_t(wire[6]) << 16) | (uint32_t(wire[7]) << 8) | wire[8];
  EXPECT_LE(before, sent);
  EXPECT_GE(after, sent);
  ASSERT_TRUE(now.getTime(t));
  EXPECT_EQ(static_cast<long>(sent), t);  // the time of encoding is kept
}

TEST(PayloadNonce, EveryTruncatedBodyFailsOrReadsLess) {
  // Bodies with a fixed part: every shorter body is DECODE_ERROR and reads inside its own bytes.
  const Bytes notify = {0x00, 0x00, 0x80, 0x04};
  test::expectEveryPrefixFails(
      notify, [](const IBuffer& body) { return PayloadNotify(body).state() == Payload::DECODED; },
      [](size_t) { return size_t{0}; });
  const Bytes time = {0x00, 0x01, 0x02, 0x03, 0x04};
  test::expectEveryPrefixFails(
      time, [](const IBuffer& body) { return PayloadTime(body).state() == Payload::DECODED; });
}

}  // namespace
}  // namespace trelk
