/*
 * Checks the one line LogUtil writes for bytes or a Packet sent or received, and the text
 * TrelkBufPH prints once the packet printer is installed. The LogUtil tests set the log masks,
 * call an overload and read the capture back through linesSoFar, which also empties it, so each
 * read covers the calls since the previous one. The printer tests write into a string stream
 * instead and compare undecodable parts with a plain BufPH dump of the same bytes. Masks are
 * switched through static Log calls, so each fixture sets the ones its expected text depends on.
 */
#include "comm/packet/log_util.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_stream.h"
#include "log_lines.h"
#include "support/capture_log.h"

namespace trelk {
namespace test {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// A DATA request (1.2.0), version 2, sequence 7, retransmitted 3 times, with an empty NONCE
// after the 18-byte header.
std::vector<uint8_t> dataPacket() {
  // The bytes are put together by hand: encode() supplies the header, the vector is then set to
  // exactly 18 bytes and the four NONCE bytes follow. 18 + 4 = 22 must equal the total length set
  // below, or the packet would count as a length mismatch.
  Header h(Header::DATA, 7, 2, 5);
  h.tsi().cp = 1;
  h.tsi().sp = 2;
  h.setRetrans(3);
  h.setTotalLength(22);
  OBufferOwner out(22);
  EXPECT_TRUE(h.encode(out));
  std::vector<uint8_t> bytes = out.toVector();
  const uint8_t emptyNonce[] = {0x32, 0x00, 0x00, 0x04};
  bytes.resize(18);
  bytes.insert(bytes.end(), emptyNonce, emptyNonce + 4);
  return bytes;
}

// A DATA packet (TSI 1.2.0) with one payload, encoded.
std::vector<uint8_t> encodedPacket(std::shared_ptr<Payload> payload) {
  TSI tsi;
  tsi.cp = 1;
  tsi.sp = 2;
  Packet packet(Header::DATA, tsi);
  EXPECT_TRUE(packet.insertPayload(std::move(payload)));
  std::shared_ptr<OBufferOwner> out = packet.getEncodedBuffer();
  EXPECT_TRUE(out);
  // The checks above do not stop the function, so a missing buffer gives an empty vector instead
  // of a null dereference.
  return out ? out->toVector() : std::vector<uint8_t>();
}

// The plain dump of bytes[from, from + n), used as the expected text wherever the packet printer
// falls back to dumping. The caller keeps the range inside the vector; nothing here checks it.
std::string dumpOf(const std::vector<uint8_t>& bytes, size_t from, size_t n) {
  std::ostringstream os;
  os << BufPH(bytes.data() + from, n, 0);
  return os.str();
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// setLevels ends by draining the capture, so lines logged while the masks change, or before, do
// not count towards the test that follows. Calling it again in mid-test therefore drops lines not
// yet read.
class LogUtilTest : public ::testing::Test {
 protected:
  // Info on; the packet code's payload and byte dumps in packet prints off.
  void setLevels(bool trace, bool traffic) {
    set(Log::DEFAULT, LogMask::INFO, true);
    set(Log::DEFAULT, LogMask::TRACE, trace);
    set(Log::DEFAULT, LogMask::TRFFC, traffic);
    set(Log::PROTOCOL, LogMask::VERB1, false);
    set(Log::PROTOCOL, LogMask::VERB2, false);
    (void)linesSoFar(*log);
  }
  // Reads the mask back instead of relying on the result of the switch. A failed ASSERT returns
  // from this function alone, so the calling test is marked as failed but runs on.
  static void set(Log::module_t module, LogMask::log_t level, bool on) {
    if (on)
      (void)Log::enableEnum(module, level, __FILE__, __LINE__);
    else
      (void)Log::disableEnum(module, level, __FILE__, __LINE__);
    ASSERT_EQ(on, Log::enabled(module, level));
  }
  // A received packet of the bytes, its chain read.
  static std::shared_ptr<Packet> received(std::vector<uint8_t> bytes) {
    // The vector is a by-value parameter and dies on return, while the packet lives on. This
    // relies on the Packet constructor copying the span into a buffer of its own.
    auto p = std::make_shared<Packet>(gsl::span<uint8_t>(bytes.data(), bytes.size()), Endpoint());
    EXPECT_TRUE(p->readPayloads());
    return p;
  }

  ScopedCaptureLog log;
  const udp::endpoint remote{make_address("127.0.0.1"), 6000};
  const std::vector<uint8_t> packet = dataPacket();
};

// With TRACE and TRFFC both off, the byte overloads, the TCP overloads and a send flagged false
// must stay silent. The same packet sent with the flag true still gets one line, at INFO and
// without the packet print.
TEST_F(LogUtilTest, TraceOffLeavesOnlyImportantSends) {
  setLevels(false, false);
  const auto p = received(packet);
  LogUtil::logReceiver(5000, remote, packet.data(), packet.size());
  LogUtil::logReceiver(5000, remote, *p);
  LogUtil::logSender(5000, remote, packet.data(), packet.size());
  LogUtil::logSender(5000, remote, *p, false);
  LogUtil::logSender(tcp::endpoint(make_address("127.0.0.1"), 1), tcp::endpoint(make_address("127.0.0.1"), 2),
                     packet.data(), packet.size());
  LogUtil::logReceiver(tcp::endpoint(make_address("127.0.0.1"), 1), tcp::endpoint(make_address("127.0.0.1"), 2),
                       packet.data(), packet.size());
  // This read also clears the capture, so the single line expected below can come from nothing but
  // the important send.
  EXPECT_TRUE(linesSoFar(*log).empty());

  LogUtil::logSender(5000, remote, *p, true);
  const auto lines = linesSoFar(*log);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(LogMask::INFO, lines[0].level);
  EXPECT_NE(std::string::npos,
            lines[0].text.find("(1.2.0) DATA Request[v2,#7,3], 22 bytes, :5000 ---> 127.0.0.1:6000"))
      << lines[0].text;
  EXPECT_EQ(std::string::npos, lines[0].text.find("==== Packet"));
}

TEST_F(LogUtilTest, TraceLinesShowSummarySidesAndArrow) {
  setLevels(true, false);
  const std::string summary = "(1.2.0) DATA Request[v2,#7,3], 22 bytes";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture. That is why they build
    // their endpoints again instead of using the fixture's remote.
    void (*log)(const std::vector<uint8_t>&);
    std::string tail;
  };
  // Each tail starts with the comma that follows the summary, so one search checks summary, sides
  // and arrow together. The local side stays on the left whichever way the arrow points, an IPv6
  // address is put in brackets, and a local port of 0 is still printed.
  const Case cases[] = {
      {"udp sent",
       [](const std::vector<uint8_t>& p) {
         LogUtil::logSender(5000, udp::endpoint(make_address("127.0.0.1"), 6000), p.data(), p.size());
       },
       ", :5000 ---> 127.0.0.1:6000"},
      {"udp sent packet, not important",
       [](const std::vector<uint8_t>& p) {
         // The temporary shared_ptr from received() lives until the end of the full expression, so
         // the reference stays valid during the call.
         LogUtil::logSender(5000, udp::endpoint(make_address("127.0.0.1"), 6000), *received(p), false);
       },
       ", :5000 ---> 127.0.0.1:6000"},
      {"udp received",
       [](const std::vector<uint8_t>& p) {
         LogUtil::logReceiver(5000, udp::endpoint(make_address("::1"), 6000), p.data(), p.size());
       },
       ", :5000 <--- [::1]:6000"},
      {"udp received packet",
       [](const std::vector<uint8_t>& p) {
         LogUtil::logReceiver(0, udp::endpoint(make_address("::1"), 6000), *received(p));
       },
       ", :0 <--- [::1]:6000"},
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
    c.log(packet);
    const auto lines = linesSoFar(*log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogMask::TRACE);
    EXPECT_NE(lines[0].text.find(summary + c.tail), std::string::npos) << lines[0].text;
  }
}

// With TRFFC on, the packet print follows the summary after a newline inside the same record, and
// that record's level is TRFFC. An important send with TRACE off gives this one record too, not an
// INFO line and a second one.
TEST_F(LogUtilTest, TrafficCategoryAddsThePacketPrint) {
  struct Case {
    const char* name;
    bool trace;
    void (*log)(const std::shared_ptr<Packet>&, const std::vector<uint8_t>&);
    const char* tail;
  };
  const Case cases[] = {
      {"bytes received", true,
       [](const std::shared_ptr<Packet>&, const std::vector<uint8_t>& b) {
         LogUtil::logReceiver(5000, udp::endpoint(make_address("127.0.0.1"), 6000), b.data(), b.size());
       },
       "22 bytes, :5000 <--- 127.0.0.1:6000\n==== Packet  : DATA Request L=22"},
      {"important send, trace off", false,
       [](const std::shared_ptr<Packet>& p, const std::vector<uint8_t>&) {
         LogUtil::logSender(5000, udp::endpoint(make_address("127.0.0.1"), 6000), *p, true);
       },
       "22 bytes, :5000 ---> 127.0.0.1:6000\n==== Packet  : DATA Request L=22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setLevels(c.trace, true);
    c.log(received(packet), packet);
    const auto lines = linesSoFar(*log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogMask::TRFFC);
    EXPECT_NE(lines[0].text.find(c.tail), std::string::npos) << lines[0].text;
    // The first case hands over raw bytes and no Packet, so this state shows that the bytes were
    // decoded on the way to the print.
    EXPECT_NE(lines[0].text.find(" S=DECODED"), std::string::npos);
  }
}

// Bytes that do not decode still give one line: the summary shows what could be read from the
// header, and the print ends up in state DECODE_ERROR.
TEST_F(LogUtilTest, UndecodableBytesStillGetTheirLine) {
  setLevels(true, true);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string summary;
  };
  std::vector<uint8_t> shortened = packet;
  shortened.pop_back();  // the length field no longer matches
  // Four bytes of 0x01 read as 0x01010101 = 16843009, which gives the first two numbers of the
  // stray case. The shortened packet holds 21 bytes, yet its summary says 22 because that number
  // comes from the header. Empty input gives zeros throughout.
  const Case cases[] = {
      {"stray bytes", std::vector<uint8_t>(10, 0x01), "(16843009.16843009.0)"},
      {"length mismatch", shortened, "(1.2.0) DATA Request[v2,#7,3], 22 bytes"},
      {"nothing", {}, "(0.0.0) Unknown Request[v0,#0], 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogUtil::logReceiver(5000, remote, c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size());
    const auto lines = linesSoFar(*log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(c.summary), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find(" S=DECODE_ERROR"), std::string::npos) << lines[0].text;
  }
}

// The printer is process-wide: every test puts the default back.
class PacketPrinterTest : public ::testing::Test {
 protected:
  // LogUtilTest turns VERB1 off, while the payload lines expected here belong in the print, so
  // both PROTOCOL masks are set explicitly before the printer goes in.
  void SetUp() override {
    (void)Log::enableEnum(Log::PROTOCOL, LogMask::VERB1, __FILE__, __LINE__);
    (void)Log::disableEnum(Log::PROTOCOL, LogMask::VERB2, __FILE__, __LINE__);
    (void)installPacketPrinter();
  }
  // Passing null puts TrelkBufPH::defaultPrinter back, as the last test of this fixture confirms.
  void TearDown() override { (void)TrelkBufPH::install(nullptr); }

  static std::string print(const std::vector<uint8_t>& bytes, size_t maxSize = 1000) {
    std::ostringstream os;
    os << TrelkBufPH(bytes.data(), bytes.size(), 0, maxSize);
    return os.str();
  }

  ScopedCaptureLog log;  // a running log, so that the packet code's masks apply
  // Members are initialised in declaration order: the log has to run before the packets are built,
  // and these bytes must exist before small, whose initialiser reads them.
  const uint8_t nonce[4] = {1, 2, 3, 4};
  // 16 + 8 and 16 + 20 bytes.
  const std::vector<uint8_t> small = encodedPacket(std::make_shared<PayloadNonce>(4, nonce));
  const std::vector<uint8_t> large =
      encodedPacket(std::make_shared<PayloadSack>(std::vector<PayloadSack::Range>{{1, 2}, {3, 4}}));
};

// The printer has to find where one packet ends and the next begins: in the 60 bytes of both, the
// second starts at offset 24. Whatever follows the last packet that decodes comes out as a plain
// dump, cut at maxSize.
TEST_F(PacketPrinterTest, ShowsThePacketsOneAfterAnother) {
  ASSERT_EQ(24u, small.size());
  ASSERT_EQ(36u, large.size());
  std::vector<uint8_t> both = small;
  both.insert(both.end(), large.begin(), large.end());
  // Ten bytes are fewer than the 16-byte header of the packets above, so they cannot be taken for
  // another packet.
  const std::vector<uint8_t> stray = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
  std::vector<uint8_t> smallAndStray = small;
  smallAndStray.insert(smallAndStray.end(), stray.begin(), stray.end());

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t maxSize;
    std::vector<std::string> parts;  // in this order
    size_t packets;
    std::string dump;  // what the output ends with, when not empty
  };
  const Case cases[] = {
      {"two packets", both, 1000,
       {"==== Packet  : DATA Request L=24", "---- Payload : NONCE l=8", "==== Packet  : DATA Request L=36",
        "---- Payload : SACK l=20", "Pairs= 2"},
       2, ""},
      {"a packet and stray bytes", smallAndStray, 1000, {"==== Packet  : DATA Request L=24"}, 1,
       dumpOf(smallAndStray, 24, 10)},
      {"stray bytes only", stray, 1000, {}, 0, dumpOf(stray, 0, 10)},
      {"stray bytes, capped", stray, 4, {}, 0, dumpOf(stray, 0, 4)},
      {"nothing", {}, 1000, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = print(c.bytes, c.maxSize);
    size_t at = 0;
    for (const std::string& part : c.parts) {
      // Each search starts at the previous match, which enforces the order of the parts. It starts
      // at the match and not behind it, so the same text listed twice in a row would match itself.
      at = out.find(part, at);
      ASSERT_NE(std::string::npos, at) << part << " in\n" << out;
    }
    // Catches packets beyond those listed in parts, which the ordered search alone would let
    // through.
    EXPECT_EQ(c.packets, count(out, "==== Packet")) << out;
    if (!c.dump.empty()) {
      ASSERT_GE(out.size(), c.dump.size());
      EXPECT_EQ(c.dump, out.substr(out.size() - c.dump.size())) << out;
    }
    if (c.bytes.empty()) {
      EXPECT_EQ("", out);
    }
  }
}

TEST_F(PacketPrinterTest, UndecodableHeaderIsACappedDump) {
  // A length field of 16 over a header that does not decode: flag 0x80 asks for a controller part
  // that the 16 bytes do not hold.
  std::vector<uint8_t> bad(16, 0x00);
  bad[8] = Header::DATA;
  bad[9] = 2;
  bad[11] = Header::FLAG_CONTROLLER;
  // Byte 15 is the low byte of the length, so the field says 16 and agrees with the buffer. That
  // leaves the controller flag as the reason the header is refused.
  bad[15] = 16;
  const std::string out = print(bad, 5);
  EXPECT_EQ(0u, count(out, "==== Packet")) << out;
  // Comparing the whole output shows that no half-printed packet text comes before the dump, and
  // that the cap of 5 applies here as well.
  EXPECT_EQ(dumpOf(bad, 0, 5), out);
}

TEST_F(PacketPrinterTest, InstallingTwiceReturnsThePacketPrinter) {
  // SetUp has already installed the packet printer, and an install returns the printer it
  // replaces, so this call returns the packet printer itself. The default shows up again only
  // after install(nullptr) below.
  const TrelkBufPH::Printer mine = installPacketPrinter();
  EXPECT_NE(&TrelkBufPH::defaultPrinter, mine);
  EXPECT_EQ(mine, installPacketPrinter());
  EXPECT_EQ(mine, TrelkBufPH::install(nullptr));
  EXPECT_EQ(&TrelkBufPH::defaultPrinter, installPacketPrinter());
}

}  // namespace
}  // namespace test
}  // namespace trelk
