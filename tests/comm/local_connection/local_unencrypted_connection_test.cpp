#include "comm/local_connection/local_unencrypted_connection.h"

#include <gtest/gtest.h>

#include "comm/packet/payload_address.h"
#include "comm/packet/payload_typed_buf.h"
#include "framework/net/udp_socket.h"
#include "local_device.h"
#include "support/capture_log.h"
#include "support/manual_clock.h"
#include "support/thread_registry.h"  // waitUntil

namespace trelk::test {
namespace {

using namespace std::chrono_literals;
typedef Reports<LocalUnencryptedConnection::result_t> UReports;

Bytes connectAnswer(const Received& request, uint32_t code, const Bytes& data, bool capability = true) {
  TSI tsi = request.packet()->tsi();
  return notifyAnswer(LCPacketUtil::U_CONNECT, Header::FLAG_RESPONSE, tsi, code, data,
                      capability ? std::optional<PeerCapability>(deviceCapability()) : std::nullopt);
}

const Bytes SERVER_PART_258{0, 0, 1, 2};

// The captured request: header and payload order as a device sees them.
void expectUConnect(const Received& r, bool withFingerprint) {
  ASSERT_GE(r.bytes.size(), 16u);
  const Bytes header(r.bytes.begin(), r.bytes.begin() + 14);
  const Bytes expected{0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0,  // TSI: client part, server part 0
                       0x83, 0x02, 0x00, 0x00, 0x00, 0x00};  // U_CONNECT, version 2, flags 0, sequence 0
  EXPECT_EQ(expected, header);
  EXPECT_EQ(r.bytes.size(), static_cast<size_t>((r.bytes[14] << 8) | r.bytes[15]));
  const auto p = r.packet();
  ASSERT_TRUE(p->readPayloads());
  ASSERT_TRUE(p->isValid());
  ASSERT_EQ(withFingerprint ? 3u : 2u, p->countPayloads());
  IPXdata ipx;
  const uint8_t* extra = nullptr;
  size_t n = 0;
  ASSERT_EQ(Payload::IPX, p->payloads()[0]->type());
  ASSERT_TRUE(p->payloads()[0]->getIPX(&ipx, &extra, &n));
  EXPECT_EQ(0xA0, ipx.typeNAT());
  int subtype = 0;
  std::string id;
  ASSERT_TRUE(p->payloads()[1]->getCPId(subtype, id));
  EXPECT_EQ(1, subtype);
  EXPECT_EQ("user@example.com", id);
  if (withFingerprint) {
    const auto fp = std::dynamic_pointer_cast<PayloadFingerprint>(p->payloads()[2]);
    ASSERT_TRUE(fp);
    EXPECT_EQ(16u, fp->data().size());
    EXPECT_EQ(21u, fp->length());
  }
}

class UnencryptedConnection : public LocalTest {
 protected:
  std::unique_ptr<LocalUnencryptedConnection> start(LocalConnectionOptions options,
                                                    std::initializer_list<uint8_t> keys = {4, 5}) {
    return std::make_unique<LocalUnencryptedConnection>(options, discoveredDevice(device_.endpoint(), keys),
                                                        reports_.callback());
  }
  TestDevice device_;
  UReports reports_;
};

TEST_F(UnencryptedConnection, CapturedRequestCarriesFingerprintOnlyWithKey5) {
  for (bool fp : {true, false}) {
    SCOPED_TRACE(fp);
    TestDevice device;
    UReports reports;
    LocalUnencryptedConnection c(connectOptions(false, 5000ms, 3),
                                 discoveredDevice(device.endpoint(), fp ? std::initializer_list<uint8_t>{4, 5}
                                                                        : std::initializer_list<uint8_t>{4}),
                                 reports.callback());
    ASSERT_TRUE(device.waitForCount(1));
    expectUConnect(device.received()[0], fp);
  }
}

TEST_F(UnencryptedConnection, GoodAnswerGivesOneResult) {
  device_.setResponder([](const Received& r, size_t) {
    // Two good answers in a row: still one result.
    return std::vector<Bytes>{connectAnswer(r, 1, SERVER_PART_258), connectAnswer(r, 1, SERVER_PART_258)};
  });
  auto c = start(connectOptions(false, 300ms, 3));
  ASSERT_TRUE(reports_.waitForCount(1));
  auto result = reports_.first();
  ASSERT_EQ(1u, result.index());
  const LocalUnencryptedResult& r = std::get<1>(result);
  EXPECT_EQ(CLIENT_PART, r.tsi.cp);
  EXPECT_EQ(258u, r.tsi.sp);
  EXPECT_EQ(0u, r.tsi.co);
  EXPECT_EQ(device_.endpoint(), r.endpoint);
  EXPECT_EQ(0x961u, r.capability.bits());
  EXPECT_TRUE(r.info.hasInfo(4));
  ASSERT_TRUE(r.socket);
  EXPECT_TRUE(r.socket->is_open());
  expectNoSecondReport(reports_, 700);
  // The timer stopped with the result: no further request.
  EXPECT_EQ(1u, device_.count());
  c->abort();
  expectNoSecondReport(reports_);
}

TEST_F(UnencryptedConnection, AnswersThatAreNotAcceptedAreIgnored) {
  struct Case {
    const char* name;
    std::function<Bytes(const Received&)> answer;
  };
  const Case cases[] = {
      {"unknown notification", [](const Received& r) { return connectAnswer(r, 0x8005, SERVER_PART_258); }},
      {"five data bytes", [](const Received& r) { return connectAnswer(r, 1, Bytes{0, 0, 1, 2, 3}); }},
      {"no capability", [](const Received& r) { return connectAnswer(r, 1, SERVER_PART_258, false); }},
      {"no response flag",
       [](const Received& r) {
         return notifyAnswer(LCPacketUtil::U_CONNECT, 0, r.packet()->tsi(), 1, SERVER_PART_258, deviceCapability());
       }},
      {"another type",
       [](const Received& r) {
         return notifyAnswer(LCPacketUtil::U_VERIFY_PSK, 1, r.packet()->tsi(), 1, SERVER_PART_258, deviceCapability());
       }},
      {"garbage", [](const Received&) { return Bytes{1, 2, 3}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCaptureLog log;
    TestDevice device;
    UReports reports;
    device.setResponder([&c](const Received& r, size_t) { return std::vector<Bytes>{c.answer(r)}; });
    auto clock = std::make_shared<ManualClock>();
    const ManualClockSweep sweep(clock);
    LocalConnectionOptions options = connectOptions(false, 200ms, 2);
    options.clock = clock;
    LocalUnencryptedConnection conn(options, discoveredDevice(device.endpoint(), {4}),
                                    reports.callback());
    // The line an ignored answer leaves, where it leaves one: looked for before the clock moves on,
    // so that the answer was taken in while the connect still ran.
    const std::string line = std::string(c.name) == "unknown notification"
                                 ? "Unhandled Notification type in local connect 32773"
                             : std::string(c.name) == "five data bytes" ? "Bad response"
                                                                        : "";
    for (size_t sent = 1; sent <= 2; ++sent) {
      ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }, 5000));
      clock->advanceToNext();
      ASSERT_TRUE(device.waitForCount(sent));
      ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }, 5000));
      if (!line.empty()) {
        EXPECT_TRUE(log->waitForCount(line, sent));
      }
      EXPECT_EQ(0u, reports.count());
    }
    clock->advanceToNext();
    EXPECT_EQ(trelkError(TrelkErrc::kMaxRetransmissions), reports.firstError());
    EXPECT_EQ(2u, device.count());
  }
}

TEST_F(UnencryptedConnection, BusyDeviceEndsTheAttempt) {
  device_.setResponder([](const Received& r, size_t) { return std::vector<Bytes>{connectAnswer(r, 0x8009, Bytes())}; });
  auto c = start(connectOptions(false, 300ms, 3));
  EXPECT_EQ(trelkError(TrelkErrc::kMicroserverBusy), reports_.firstError());
  expectNoSecondReport(reports_);
}

TEST_F(UnencryptedConnection, SilentDeviceGetsThreeRequestsThenError23) {
  auto clock = std::make_shared<ManualClock>();
  const ManualClockSweep sweep(clock);
  LocalConnectionOptions options = connectOptions(false, 1000ms, 3);
  options.clock = clock;
  auto c = start(options);
  // Request i leaves at (i - 1) s of the manual clock, nothing in between; the error one interval
  // after the third.
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }, 5000));  // armed from the strand
    clock->runDue();
    ASSERT_TRUE(device_.waitForCount(i));
    ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }, 5000));
    clock->advance(999);
    EXPECT_FALSE(device_.waitForCount(i + 1, 100));
    EXPECT_EQ(0u, reports_.count());
    clock->advance(1);
  }
  EXPECT_EQ(trelkError(TrelkErrc::kMaxRetransmissions), reports_.firstError());
  const auto requests = device_.received();
  ASSERT_EQ(3u, requests.size());
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[0].bytes, requests[i].bytes) << i;
  expectNoSecondReport(reports_);
}

TEST_F(UnencryptedConnection, LimitZeroFailsAtOnce) {
  const auto begin = Clock::now();
  auto c = start(connectOptions(false, 1000ms, 0));
  EXPECT_EQ(trelkError(TrelkErrc::kMaxRetransmissions), reports_.firstError());
  EXPECT_LT(reports_.firstAt() - begin, 500ms);
  EXPECT_EQ(0u, device_.count());
}

TEST_F(UnencryptedConnection, NoTsiFailsWithNothingSent) {
  LocalConnectionOptions options = connectOptions(false, 100ms, 3);
  options.tsi = boost::none;
  auto c = start(options);
  EXPECT_EQ(trelkError(TrelkErrc::kMissingClientPeerTsi), reports_.firstError());
  EXPECT_FALSE(device_.waitForCount(1, 300));
}

TEST_F(UnencryptedConnection, AnswerFromAnotherPortIsIgnored) {
  device_.answerFromOtherPort(true);
  device_.setResponder([](const Received& r, size_t) { return std::vector<Bytes>{connectAnswer(r, 1, SERVER_PART_258)}; });
  auto c = start(connectOptions(false, 200ms, 2));
  EXPECT_EQ(trelkError(TrelkErrc::kMaxRetransmissions), reports_.firstError());
}

TEST_F(UnencryptedConnection, AbortReportsCanceledOnceAndNothingAfterTheResult) {
  auto c = start(connectOptions(false, 1000ms, 3));
  ASSERT_TRUE(device_.waitForCount(1));
  c->abort();
  c->abort();
  EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports_.firstError());
  expectNoSecondReport(reports_);
  c.reset();
  EXPECT_EQ(1u, device_.count());
}

TEST_F(UnencryptedConnection, DestroyingTheFrontAborts) {
  auto c = start(connectOptions(false, 1000ms, 3));
  ASSERT_TRUE(device_.waitForCount(1));
  c.reset();
  EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports_.firstError());
}

}  // namespace
}  // namespace trelk::test
