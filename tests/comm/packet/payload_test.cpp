#include "comm/packet/payload.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "comm/packet/payload_verify.h"
#include "comm/packet/payloads.h"
#include "payload_bytes.h"
#include "support/capture_log.h"

namespace trelk {
namespace {

using test::Bytes;
using test::decodeOne;
using test::encoded;
using test::printed;

// A line of our own, so that absence checks see everything logged before it.
void flushLog(test::CaptureLog& cap) {
  static int count = 0;
  const std::string marker = "--flush " + std::to_string(++count) + "--";
  TLOG_ERROR << marker;
  ASSERT_TRUE(cap.waitFor(marker));
}

TEST(PayloadCreate, CursorAndResultForDamagedInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool payload;      // a payload object comes back
    size_t used;       // cursor after the call
    Payload::state_t state;
    size_t length;     // the stored length
    bool valid;
  };
  Bytes long100 = {0x32, 0x00, 0x00, 100};
  long100.resize(4 + 20, 0xAB);
  Bytes time11 = {0x3E, 0x00, 0x00, 11, 0x00, 0x00, 0x00, 0x00, 0x07, 0xEE, 0xEE};
  const Case cases[] = {
      {"three stray bytes", {0x32, 0x00, 0x00}, false, 2, Payload::DECODE_ERROR, 0, false},
      {"one stray byte", {0x32}, false, 1, Payload::DECODE_ERROR, 0, false},
      {"length 2", {0x32, 0x00, 0x00, 0x02, 0x99, 0x99}, false, 4, Payload::DECODE_ERROR, 0, false},
      {"100 declared, 20 left", long100, true, 24, Payload::DECODE_ERROR, 24, false},
      {"unknown optional", {0x60, 0x80, 0x00, 0x05, 0x01}, true, 5,
       Payload::DECODE_UNKNOWN_OPTIONAL, 5, true},
      {"unknown", {0x60, 0x00, 0x00, 0x05, 0x01}, true, 5, Payload::DECODE_UNKNOWN, 5, false},
      {"below the table", {0x2F, 0x00, 0x00, 0x04}, true, 4, Payload::DECODE_UNKNOWN, 4, false},
      {"above the table", {0x53, 0x80, 0x00, 0x04}, true, 4, Payload::DECODE_UNKNOWN_OPTIONAL, 4,
       true},
      {"TIME declared 11", time11, true, 11, Payload::DECODED, 11, true},
      {"TIME body short", {0x3E, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01}, true, 7,
       Payload::DECODE_ERROR, 7, false},
      // A known type whose body does not read keeps the chain aligned behind it.
      {"IPX body short", {0x35, 0x00, 0x00, 0x06, 0x01, 0x02, 0x32, 0, 0, 4}, true, 6,
       Payload::DECODE_ERROR, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t used = 0;
    std::shared_ptr<Payload> p = decodeOne(c.bytes, &used);
    EXPECT_EQ(c.used, used);
    ASSERT_EQ(c.payload, static_cast<bool>(p));
    if (!p) continue;
    EXPECT_EQ(c.state, p->state()) << p->stateName();
    EXPECT_EQ(c.length, p->length());
    EXPECT_EQ(c.valid, p->isValid());
  }
}

TEST(PayloadCreate, LogLinesOfTheDecoder) {
  test::ScopedCaptureLog cap;
  Log::enableString("protocol.all", __FILE__, __LINE__);
  Log::enableString("default.all", __FILE__, __LINE__);

  (void)decodeOne({0x32, 0x00, 0x00});
  EXPECT_TRUE(cap->waitFor("pl == 0"));
  Bytes long100 = {0x32, 0x00, 0x00, 100};
  long100.resize(24);
  (void)decodeOne(long100);
  EXPECT_TRUE(cap->waitFor("size > buf.free(): 96 > 20"));
  EXPECT_TRUE(cap->waitFor("Size too large"));

  (void)decodeOne({0x3E, 0x00, 0x00, 11, 0x00, 0x00, 0x00, 0x00, 0x07, 0xEE, 0xEE});
  EXPECT_TRUE(cap->waitFor("Excess bytes in payload type 'TIME', 2 bytes ignored"));
  EXPECT_TRUE(cap->waitFor("- payload TIME: 0x"));

  (void)decodeOne({0x60, 0x80, 0x00, 0x04});
  EXPECT_TRUE(cap->waitFor("- payload (96) UNKNOWN OPTIONAL(96): "));
  (void)decodeOne({0x61, 0x00, 0x00, 0x05, 0x01});
  EXPECT_TRUE(cap->waitFor("Receive payload (97) UNKNOWN(97): "));
  EXPECT_TRUE(cap->waitFor(" size 1"));

  // A body that does not read is reported by its state alone.
  cap->clear();
  std::shared_ptr<Payload> p = decodeOne({0x33, 0x00, 0x00, 0x07, 0x01, 0x02, 0x03});
  ASSERT_TRUE(p);
  EXPECT_EQ(Payload::DECODE_ERROR, p->state());
  flushLog(*cap);
  EXPECT_TRUE(cap->absent("Excess bytes"));
}

TEST(PayloadCreate, ChainReaderStopsOnStrayBytes) {
  const Bytes chain = test::concat({encoded(PayloadNonce(2, Bytes{7, 8}.data())), {0x32, 0x00, 0x00}});
  const IBuffer in(chain);
  std::vector<std::shared_ptr<Payload>> got;
  for (int guard = 0; in.free() > 0 && guard < 10; ++guard) {
    got.push_back(Payload::create(in, nullptr));
  }
  ASSERT_EQ(3u, got.size());
  EXPECT_TRUE(got[0] && got[0]->isValid());
  EXPECT_FALSE(got[1]);
  EXPECT_FALSE(got[2]);
  EXPECT_EQ(0u, in.free());
}

TEST(PayloadCreate, TypeNamesOfTheTable) {
  EXPECT_STREQ("CERT", Payload::typeName(0x30));
  EXPECT_STREQ("CRYPTO", Payload::typeName(0x36));
  EXPECT_STREQ("UNKNOWN", Payload::typeName(0x47));  // PING
  EXPECT_STREQ("UNKNOWN", Payload::typeName(0x48));
  EXPECT_STREQ("UNKNOWN", Payload::typeName(0x49));
  EXPECT_STREQ("UNKNOWN", Payload::typeName(0x4B));  // FINGERPRINT
  EXPECT_STREQ("SYSTEM_INFO", Payload::typeName(0x4A));
  EXPECT_STREQ("KEY_ID", Payload::typeName(0x52));
  EXPECT_STREQ("UNKNOWN", Payload::typeName(0x2F));
  EXPECT_STREQ("UNKNOWN", Payload::typeName(0x53));
  EXPECT_STREQ("DECODE_UNKNOWN_OPTIONAL", Payload::stateName(6));
  EXPECT_STREQ("UNKNOWN", Payload::stateName(7));
}

TEST(PayloadHeader, FlagsOnTheWireAndInThePrint) {
  // Received with flags 0xC1: kept, printed, but only 0x81 is sent again.
  std::shared_ptr<Payload> p = decodeOne({0x32, 0xC1, 0x00, 0x05, 0x09});
  ASSERT_TRUE(p);
  EXPECT_EQ(0xC1, p->flags());
  OBufferOwner out(5);
  ASSERT_TRUE(p->encode(out));
  EXPECT_EQ((Bytes{0x32, 0x81, 0x00, 0x05, 0x09}), out.toVector());
  EXPECT_EQ(0u, printed(*p).find("---- Payload : NONCE l=5 f=O (C1) s=DECODED\n"));

  std::shared_ptr<Payload> plain = decodeOne({0x32, 0x00, 0x00, 0x04});
  EXPECT_EQ(0u, printed(*plain).find("---- Payload : NONCE l=4 f=- s=DECODED\n"));
  std::shared_ptr<Payload> chainFlag = decodeOne({0x32, 0x01, 0x00, 0x04});
  EXPECT_EQ(0u, printed(*chainFlag).find("---- Payload : NONCE l=4 f=- (1) s=DECODED\n"));
}

TEST(PayloadHeader, FailedHeaderWriteLeavesTheCursor) {
  const PayloadNonce nonce(3, Bytes{1, 2, 3}.data());
  for (size_t room = 0; room < nonce.length(); ++room) {
    SCOPED_TRACE(room);
    OBufferOwner out(room);
    EXPECT_FALSE(nonce.encode(out));
    EXPECT_EQ(0u, out.used());
  }
}

TEST(PayloadUnknown, KeepsTheBodyAndNeverEncodes) {
  std::shared_ptr<Payload> p = decodeOne({0x7A, 0x80, 0x00, 0x06, 0xAB, 0xCD});
  ASSERT_TRUE(p);
  const auto* unknown = dynamic_cast<PayloadUnknown*>(p.get());
  ASSERT_NE(nullptr, unknown);
  EXPECT_EQ((Bytes{0xAB, 0xCD}), unknown->body());
  EXPECT_FALSE(p->isEncodable());
  OBufferOwner out(16);
  EXPECT_FALSE(p->encode(out));
  EXPECT_EQ(0u, out.used());
  const std::string text = printed(*p);
  EXPECT_EQ(0u, text.find("---- Payload : Unknown (0x7a) l=6 f=O s=DECODE_UNKNOWN_OPTIONAL\n"
                          "Size         : 2\nData         : \n"));
  // Every getter of the base answers "not carried".
  size_t n = 0;
  const uint8_t* d = nullptr;
  ProgramVersion v;
  EXPECT_FALSE(p->getNonce(&n, &d));
  EXPECT_FALSE(p->getVersion(v));
  EXPECT_FALSE(p->getCert());
  EXPECT_FALSE(p->insertPayload(p));
  int count = 5;
  EXPECT_FALSE(p->getPayload(Payload::NONCE, 0, &count));
  EXPECT_EQ(5, count);
  EXPECT_EQ(0u, p->getNumPayloads());
}

// NONCE a, CRYPTO{NONCE b, NONCE c}, NOTIFY.
class PayloadsLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_shared<PayloadNonce>(1, Bytes{0xA}.data());
    b_ = std::make_shared<PayloadNonce>(1, Bytes{0xB}.data());
    c_ = std::make_shared<PayloadNonce>(1, Bytes{0xC}.data());
    crypto_ = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, nullptr);
    ASSERT_TRUE(crypto_->insertPayload(b_));
    ASSERT_TRUE(crypto_->insertPayload(c_));
    notify_ = std::make_shared<PayloadNotify>(3, 0, nullptr);
    list_.push_back(a_);
    list_.push_back(crypto_);
    list_.push_back(notify_);
  }
  std::shared_ptr<Payload> a_, b_, c_, crypto_, notify_;
  Payloads list_;
};

TEST_F(PayloadsLookup, IndexWalkSeesInsideCrypto) {
  std::shared_ptr<Payload> container = notify_;
  EXPECT_EQ(a_, list_.getPayload(Payload::NONCE, 0, container, nullptr));
  EXPECT_FALSE(container);
  EXPECT_EQ(b_, list_.getPayload(Payload::NONCE, 1, container, nullptr));
  EXPECT_EQ(crypto_, container);
  EXPECT_EQ(c_, list_.getPayload(Payload::NONCE, 2, container, nullptr));
  EXPECT_EQ(crypto_, container);
  int count = -1;
  EXPECT_FALSE(list_.getPayload(Payload::NONCE, 3, container, &count));
  EXPECT_EQ(3, count);
  count = -1;
  EXPECT_FALSE(list_.getPayload(Payload::NONCE, -1, container, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(crypto_, list_.getPayload(Payload::CRYPTO, 0, container, nullptr));
  EXPECT_FALSE(container);
}

TEST_F(PayloadsLookup, TypedLookupTakesTheFirstMatch) {
  EXPECT_EQ(a_, list_.getPayloadTyped<PayloadNonce>(Payload::NONCE));
  EXPECT_EQ(notify_, list_.getPayloadTyped<PayloadNotify>(Payload::NOTIFY));
  EXPECT_EQ(crypto_, list_.getPayloadTyped<PayloadCrypto>(Payload::CRYPTO));
  EXPECT_FALSE(list_.getPayloadTyped<PayloadNotify>(Payload::NONCE));

  // A NOTIFY that ran past its packet is kept as an unknown payload of type 0x34: it decides,
  // although the NOTIFY behind it would fit.
  std::shared_ptr<Payload> overlong = decodeOne({0x34, 0x00, 0x00, 0x64});
  ASSERT_TRUE(overlong);
  ASSERT_EQ(Payload::NOTIFY, overlong->type());
  Payloads chain;
  chain.push_back(overlong);
  chain.push_back(std::make_shared<PayloadNotify>(1, 0, nullptr));
  EXPECT_FALSE(chain.getPayloadTyped<PayloadNotify>(Payload::NOTIFY));

  // Inside CRYPTO the first match decides the same way.
  Payloads wrapped;
  auto crypto = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_NULL, nullptr);
  ASSERT_TRUE(crypto->insertPayload(std::make_shared<PayloadRandom>(0, nullptr)));
  wrapped.push_back(crypto);
  EXPECT_TRUE(wrapped.getPayloadTyped<PayloadRandom>(Payload::RANDOM));
  EXPECT_FALSE(wrapped.getPayloadTyped<PayloadNotify>(Payload::RANDOM));
  EXPECT_FALSE(wrapped.getPayloadTyped<PayloadNonce>(Payload::NONCE));
}

TEST_F(PayloadsLookup, ListOperations) {
  // CRYPTO code 2 around two 5-byte payloads: 6 + 12.
  EXPECT_EQ(18u, crypto_->length());
  EXPECT_EQ(5u + 18u + 8u, list_.length());
  EXPECT_TRUE(list_.isEncodable());
  EXPECT_FALSE(list_.getVerify());
  EXPECT_FALSE(list_.removePayload(b_));  // inside CRYPTO, not in this list
  EXPECT_TRUE(list_.removePayload(notify_));
  EXPECT_EQ(2u, list_.size());
  EXPECT_FALSE(list_.removePayload(notify_));
  EXPECT_EQ(printed(*a_) + printed(*crypto_), [&] {
    std::ostringstream os;
    os << list_;
    return os.str();
  }());
}

TEST(Payloads, VerifyIsFoundOnlyLast) {
  Payloads last;
  last.push_back(std::make_shared<PayloadNonce>(0, nullptr));
  const auto verify = std::make_shared<PayloadVerify>(16);
  last.push_back(verify);
  EXPECT_EQ(verify, last.getVerify());
  Payloads first;
  first.push_back(verify);
  first.push_back(std::make_shared<PayloadNonce>(0, nullptr));
  EXPECT_FALSE(first.getVerify());
}

TEST(Payloads, ValidityAndForward) {
  test::ScopedCaptureLog cap;
  Log::enableString("protocol.warn", __FILE__, __LINE__);
  Payloads list;
  list.push_back(decodeOne({0x32, 0x00, 0x00, 0x04}));
  list.push_back(decodeOne({0x60, 0x80, 0x00, 0x04}));
  EXPECT_TRUE(list.isValid());
  EXPECT_FALSE(list.isEncodable());
  EXPECT_TRUE(list.forward());
  EXPECT_EQ(Payload::ENCODABLE, list[0]->state());
  EXPECT_EQ(Payload::ENCODABLE, list[1]->state());

  Payloads bad;
  bad.push_back(decodeOne({0x32, 0x00, 0x00, 0x04}));
  bad.push_back(decodeOne({0x61, 0x00, 0x00, 0x04}));
  bad.push_back(decodeOne({0x32, 0x00, 0x00, 0x04}));
  EXPECT_FALSE(bad.isValid());
  EXPECT_TRUE(cap->waitFor("Payload invalid, type: '97'"));
  EXPECT_FALSE(bad.forward());
  EXPECT_EQ(Payload::ENCODABLE, bad[0]->state());  // those before it stay changed
  EXPECT_EQ(Payload::DECODE_UNKNOWN, bad[1]->state());
  EXPECT_EQ(Payload::DECODED, bad[2]->state());
  EXPECT_TRUE(Payloads().isEncodable());
  EXPECT_TRUE(Payloads().isValid());
}

}  // namespace
}  // namespace trelk
