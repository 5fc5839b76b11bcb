#include "comm/packet/log_util.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/header.h"
#include "support/capture_log.h"

namespace trelk {
namespace test {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// A DATA request (1.2.0), version 2, sequence 7, retransmitted 3 times, with 4 bytes after the
// 18-byte header.
std::vector<uint8_t> dataPacket() {
  Header h(Header::DATA, 7, 2, 5);
  h.tsi().cp = 1;
  h.tsi().sp = 2;
  h.setRetrans(3);
  h.setTotalLength(22);
  OBufferOwner out(22);
  EXPECT_TRUE(h.encode(out));
  std::vector<uint8_t> bytes = out.toVector();
  bytes.resize(22, 0xAB);
  return bytes;
}

class LogUtilTest : public ::testing::Test {
 protected:
  // The mask change reports itself in the log; the tests start after that line.
  void setTrace(bool trace, bool traffic) {
    if (trace)
      (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
    else
      (void)Log::disableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
    if (traffic)
      (void)Log::enableEnum(Log::DEFAULT, LogMask::TRFFC, __FILE__, __LINE__);
    else
      (void)Log::disableEnum(Log::DEFAULT, LogMask::TRFFC, __FILE__, __LINE__);
    ASSERT_EQ(Log::enabled(Log::DEFAULT, LogMask::TRACE), trace);
    ASSERT_EQ(Log::enabled(Log::DEFAULT, LogMask::TRFFC), traffic);
    (void)linesSoFar();
    log->clear();
  }
  // Every line written before the marker has reached the capture once the marker has.
  std::vector<CaptureLog::Line> linesSoFar() {
    TLOG_M(DEFAULT, LogMask::ERR) << "-- marker --";
    EXPECT_TRUE(log->waitFor("-- marker --"));
    std::vector<CaptureLog::Line> lines;
    for (const auto& line : log->lines())
      if (line.text.find("-- marker --") == std::string::npos) lines.push_back(line);
    return lines;
  }

  ScopedCaptureLog log;
  const udp::endpoint remote{make_address("127.0.0.1"), 6000};
  const std::vector<uint8_t> packet = dataPacket();
};

TEST_F(LogUtilTest, NothingWithTraceOff) {
  setTrace(false, false);
  LogUtil::logReceiver(5000, remote, packet.data(), packet.size());
  LogUtil::logSender(5000, remote, packet.data(), packet.size());
  LogUtil::logSender(tcp::endpoint(make_address("127.0.0.1"), 1), tcp::endpoint(make_address("127.0.0.1"), 2),
                     packet.data(), packet.size());
  EXPECT_TRUE(linesSoFar().empty());
}

TEST_F(LogUtilTest, TraceLinesShowSummarySidesAndArrow) {
  setTrace(true, false);
  const std::string summary = "(1.2.0) DATA Request[v2,#7,3], 22 bytes";
  struct Case {
    const char* name;
    void (*log)(const std::vector<uint8_t>&);
    std::string tail;
  };
  const Case cases[] = {
      {"udp sent",
       [](const std::vector<uint8_t>& p) {
         LogUtil::logSender(5000, udp::endpoint(make_address("127.0.0.1"), 6000), p.data(), p.size());
       },
       ", :5000 ---> 127.0.0.1:6000"},
      {"udp received",
       [](const std::vector<uint8_t>& p) {
         LogUtil::logReceiver(5000, udp::endpoint(make_address("::1"), 6000), p.data(), p.size());
       },
       ", :5000 <--- [::1]:6000"},
      {"tcp sent",
       [](const std::vector<uint8_t>& p) {
         LogUtil::logSender(tcp::endpoint(make_address("127.0.0.1"), 1), tcp::endpoint(make_address("127.0.0.2"), 2),
                            p.data(), p.size());
       },
       ", 127.0.0.1:1 ---> 127.0.0.2:2"},
      {"tcp received",
       [](const std::vector<uint8_t>& p) {
         LogUtil::logReceiver(tcp::endpoint(make_address("127.0.0.1"), 1), tcp::endpoint(make_address("127.0.0.2"), 2),
                              p.data(), p.size());
       },
       ", 127.0.0.1:1 <--- 127.0.0.2:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    c.log(packet);
    const auto lines = linesSoFar();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogMask::TRACE);
    EXPECT_NE(lines[0].text.find(summary + c.tail), std::string::npos) << lines[0].text;
  }
}

TEST_F(LogUtilTest, TrafficCategoryAddsTheDecodedPacket) {
  setTrace(true, true);
  LogUtil::logReceiver(5000, remote, packet.data(), packet.size());
  const auto lines = linesSoFar();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogMask::TRFFC);
  EXPECT_NE(lines[0].text.find("22 bytes, :5000 <--- 127.0.0.1:6000\n==== Packet  : DATA Request L=22"),
            std::string::npos)
      << lines[0].text;
  EXPECT_NE(lines[0].text.find(" S=DECODED"), std::string::npos);
}

TEST_F(LogUtilTest, UndecodableBytesStillGetTheirLine) {
  setTrace(true, true);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string summary;
  };
  std::vector<uint8_t> shortened = packet;
  shortened.pop_back();  // the length field no longer matches
  const Case cases[] = {
      {"stray bytes", std::vector<uint8_t>(10, 0x01), "(16843009.16843009.0)"},
      {"length mismatch", shortened, "(1.2.0) DATA Request[v2,#7,3], 22 bytes"},
      {"nothing", {}, "(0.0.0) Unknown Request[v0,#0], 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    LogUtil::logReceiver(5000, remote, c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size());
    const auto lines = linesSoFar();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(c.summary), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find(" S=DECODE_ERROR"), std::string::npos) << lines[0].text;
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk
