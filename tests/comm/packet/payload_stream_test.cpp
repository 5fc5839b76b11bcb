#include "comm/packet/payload_stream.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "log_lines.h"
#include "payload_bytes.h"
#include "wire_form.h"
#include "support/capture_log.h"

namespace trelk {
namespace {

using test::Bytes;
using test::decodeOne;
using test::encoded;
using test::printed;

typedef std::vector<PayloadSack::Range> Ranges;

TEST(PayloadStream, GoldenBytesAndRoundTrip) {
  const Bytes window = {0x10, 0x20, 0x30};
  struct Case {
    const char* name;
    std::shared_ptr<Payload> payload;
    Bytes wire;
  };
  const Case cases[] = {
      {"WINDOW", std::make_shared<PayloadWindow>(window.data(), window.size()),
       {0x3D, 0x00, 0x00, 0x07, 0x10, 0x20, 0x30}},
      {"SACK of two",
       std::make_shared<PayloadSack>(Ranges{{1, 2}, {0x01020304, 0xA0B0C0D0}}),
       {0x41, 0x00, 0x00, 0x14,                          //
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // [1, 2]
        0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0}},
      {"SACK of none", std::make_shared<PayloadSack>(Ranges{}), {0x41, 0x00, 0x00, 0x04}},
      {"PING response",
       std::make_shared<PayloadPing>(1, 2, 0x0102030405060708ull),
       {0x47, 0x00, 0x00, 0x11,                          //
        0x00, 0x02,                                      // second value first
        0x00, 0x01,                                      // first value
        0x01,                                            // response
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},  // stamp
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)test::expectWireForm(*c.payload, c.wire);
  }
}

TEST(PayloadStream, SackKeepsFourPairsWhenBuilding) {
  const PayloadSack six(Ranges{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}});
  EXPECT_EQ(36u, six.length());
  EXPECT_EQ(36u, encoded(six).size());
  Ranges kept;
  ASSERT_TRUE(six.getSack(kept));
  EXPECT_EQ((Ranges{{1, 1}, {2, 2}, {3, 3}, {4, 4}}), kept);
  EXPECT_EQ("---- Payload : SACK l=36 f=- s=ENCODABLE\nPairs= 4\n -  [1,1] [2,2] [3,3] [4,4]\n",
            printed(six));
}

TEST(PayloadStream, ReceivedSackReadsWholePairsOnly) {
  test::ScopedCaptureLog cap;
  Log::enableString("protocol.warn", __FILE__, __LINE__);
  (void)test::linesSoFar(*cap);
  struct Case {
    Bytes wire;
    Ranges pairs;
    size_t unread;
  };
  const Case cases[] = {
      {{0x41, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 9, 0xEE, 0xEE, 0xEE, 0xEE}, {{7, 9}}, 4},
      {{0x41, 0, 0, 11, 0, 0, 0, 7, 0, 0, 0}, {}, 7},
      {{0x41, 0, 0, 4}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.size());
    size_t used = 0;
    auto sack = std::dynamic_pointer_cast<PayloadSack>(decodeOne(c.wire, &used));
    ASSERT_TRUE(sack);
    EXPECT_EQ(Payload::DECODED, sack->state());
    EXPECT_EQ(c.wire.size(), used);  // the chain moves on by the declared length
    Ranges pairs;
    ASSERT_TRUE(sack->getSack(pairs));
    EXPECT_EQ(c.pairs, pairs);
    const std::string excess = "Excess bytes in payload type 'SACK', " + std::to_string(c.unread) + " bytes ignored";
    EXPECT_EQ(c.unread > 0, test::anyLineHas(test::linesSoFar(*cap), excess));
  }
}

TEST(PayloadStream, WindowNeedsBytes) {
  const PayloadWindow none(nullptr, 0);
  EXPECT_EQ(Payload::CREATED, none.state());
  EXPECT_FALSE(none.isEncodable());
  EXPECT_EQ(4u, none.length());
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  EXPECT_FALSE(none.getWindowInfo(bytes, n));

  test::ScopedCaptureLog cap;
  Log::enableString("default.user1", __FILE__, __LINE__);
  (void)test::linesSoFar(*cap);
  auto empty = decodeOne({0x3D, 0x00, 0x00, 0x04});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Payload::DECODE_ERROR, empty->state());
  EXPECT_TRUE(test::anyLineHas(test::linesSoFar(*cap), "Can't read Win"));

  const Bytes window = {9, 8};
  auto received = decodeOne({0x3D, 0x00, 0x00, 0x06, 9, 8});
  ASSERT_TRUE(received->getWindowInfo(bytes, n));
  EXPECT_EQ(window, Bytes(bytes, bytes + n));
}

std::ostream& countPrinter(std::ostream& os, const uint8_t*, size_t n) { return os << " <" << n << " bytes>"; }

TEST(PayloadStream, WindowPrinterIsReplaceable) {
  const Bytes window = {0xAA};
  const PayloadWindow payload(window.data(), window.size());
  EXPECT_NE(std::string::npos, printed(payload).find("---- Payload : WINDOW l=5 f=- s=ENCODABLE\nSize/data    : 1\n"));
  PayloadWindow::setPrinter(&countPrinter);
  EXPECT_EQ("---- Payload : WINDOW l=5 f=- s=ENCODABLE\nSize/data    : 1 <1 bytes>", printed(payload));
  PayloadWindow::setPrinter(nullptr);  // back to the default for the other tests
  std::ostringstream direct;
  PayloadWindow::defaultPrinter(direct, window.data(), window.size());
  EXPECT_NE(std::string::npos, printed(payload).find(direct.str()));
}

TEST(PayloadStream, ReceivedPing) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.user1", __FILE__, __LINE__);
  (void)test::linesSoFar(*cap);
  struct Case {
    const char* name;
    Bytes wire;
    Payload::state_t state;
    Bytes data;
  };
  const Bytes fixed = {0x00, 0x05, 0x00, 0x06, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"length 17", test::concat({{0x47, 0, 0, 17}, fixed}), Payload::DECODED, {}},
      {"two data bytes", test::concat({{0x47, 0, 0, 19}, fixed, {0xD1, 0xD2}}), Payload::DECODED, {0xD1, 0xD2}},
      {"length 16", {0x47, 0, 0, 16, 0x00, 0x05, 0x00, 0x06, 0x00, 1, 2, 3, 4, 5, 6, 7}, Payload::DECODE_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ping = std::dynamic_pointer_cast<PayloadPing>(decodeOne(c.wire));
    ASSERT_TRUE(ping);
    EXPECT_EQ(c.state, ping->state());
    EXPECT_EQ(c.wire.size(), ping->length());
    EXPECT_EQ(test::anyLineHas(test::linesSoFar(*cap), "Can't read ping payload"),
              c.state == Payload::DECODE_ERROR);
    if (c.state != Payload::DECODED) continue;
    EXPECT_EQ(6u, ping->first());
    EXPECT_EQ(5u, ping->second());
    EXPECT_EQ(0x0102030405060708ull, ping->stamp());
    EXPECT_EQ(c.data, ping->data());
    EXPECT_EQ(c.wire, encoded(*ping));
    EXPECT_EQ("", printed(*ping));
  }
}

TEST(PayloadStream, PingRequestAndResponse) {
  const auto before = std::chrono::system_clock::now();
  auto request = PayloadPing::createPingRequest(1, 2);
  const Bytes wire = encoded(*request);
  ASSERT_EQ(17u, wire.size());
  EXPECT_EQ((Bytes{0x47, 0x00, 0x00, 0x11, 0x00, 0x02, 0x00, 0x01, 0x00}), Bytes(wire.begin(), wire.begin() + 9));
  uint64_t stamp = 0;
  for (size_t i = 9; i < 17; ++i) stamp = (stamp << 8) | wire[i];
  EXPECT_EQ(stamp, request->stamp());
  EXPECT_EQ(0u, stamp % 1000) << "microsecond clock";
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  EXPECT_LT(std::llabs(static_cast<long long>(stamp) - now), 1000000000LL);

  auto response = PayloadPing::createPingResponse(request);
  EXPECT_EQ(PayloadPing::FLAG_RESPONSE, response->pingFlags());
  EXPECT_EQ(1u, response->first());
  EXPECT_EQ(2u, response->second());
  EXPECT_EQ(stamp, response->stamp());
  EXPECT_EQ(17u, response->length());
  EXPECT_EQ(Payload::ENCODABLE, response->state());
  Bytes expected = wire;
  expected[8] = 0x01;
  EXPECT_EQ(expected, encoded(*response));
}

}  // namespace
}  // namespace trelk
