#include "util/syslog_adapter.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/log_stop_wait.h"

namespace trelk {
namespace {

using boost::asio::ip::udp;

// A UDP listener on 127.0.0.1 that collects datagrams with a bounded wait.
class SyslogListener {
 public:
  SyslogListener() : socket_(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    socket_.non_blocking(true);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

  // The next datagram, or empty after `ms`.
  std::string receive(int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      size_t n = socket_.receive(boost::asio::buffer(buf), 0, ec);
      if (!ec) return std::string(buf, n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::string();
  }
  // The next datagram whose text contains `needle`.
  std::string receiveContaining(const std::string& needle, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string d = receive(50);
      if (d.find(needle) != std::string::npos) return d;
    }
    return std::string();
  }

 private:
  boost::asio::io_service io_;
  udp::socket socket_;
};

// A sender that records what it would send.
class RecordingSender : public SyslogSender {
 public:
  void send(std::stringstream& message) override { sent.push_back(message.str()); }
  std::vector<std::string> sent;
};

boost::posix_time::ptime at(int y, int mo, int d, int h, int mi, int s) {
  return boost::posix_time::ptime(boost::gregorian::date(y, mo, d), boost::posix_time::time_duration(h, mi, s));
}

TEST(SyslogAdapter, DatagramLayout) {
  test::ScopedCaptureLog cap;
  SyslogConfig config;
  config.host = "127.0.0.1";
  config.port = 9;  // never sent to: the sender is replaced
  config.hostname = "box";
  SyslogAdapter adapter(config);
  auto sender = boost::make_shared<RecordingSender>();
  adapter.overrideSender(sender);

  adapter.print(LogMask::ERR, at(2026, 3, 5, 7, 8, 9), "ignored-stamp", " {0000} [___DEFAULT,error] f.cpp(1): boom");
  adapter.print(LogMask::INFO, at(2026, 12, 31, 23, 59, 0), "", "x");
  adapter.print(LogMask::DBG, at(2026, 1, 15, 0, 0, 0), "", "y");
  adapter.print(LogMask::THRD, at(2026, 1, 15, 0, 0, 0), "", "z");
  ASSERT_EQ(sender->sent.size(), 4u);
  EXPECT_EQ(sender->sent[0], "<131>Mar 05 07:08:09 box trelk:  {0000} [___DEFAULT,error] f.cpp(1): boom");
  EXPECT_EQ(sender->sent[1], "<134>Dec 31 23:59:00 box trelk: x");
  EXPECT_EQ(sender->sent[2], "<135>Jan 15 00:00:00 box trelk: y");
  EXPECT_EQ(sender->sent[3], "<135>Jan 15 00:00:00 box trelk: z");
}

TEST(SyslogAdapter, SeverityTable) {
  EXPECT_EQ(SyslogAdapter::mapToSeverity(LogMask::FATAL), 1);
  EXPECT_EQ(SyslogAdapter::mapToSeverity(LogMask::ERR), 3);
  EXPECT_EQ(SyslogAdapter::mapToSeverity(LogMask::WARN), 4);
  EXPECT_EQ(SyslogAdapter::mapToSeverity(LogMask::INFO), 6);
  EXPECT_EQ(SyslogAdapter::mapToSeverity(LogMask::TRACE), 7);
  EXPECT_EQ(SyslogAdapter::mapToSeverity(static_cast<LogMask::log_t>(-1)), 7);
}

TEST(SyslogAdapter, ExpiredOutputSendsNothing) {
  SyslogConfig config;
  config.host = "127.0.0.1";
  config.durationSeconds = 10;
  SyslogAdapter adapter(config);
  auto sender = boost::make_shared<RecordingSender>();
  adapter.overrideSender(sender);
  adapter.print(LogMask::ERR, at(2026, 1, 1, 0, 0, 0), "", "within");
  EXPECT_EQ(sender->sent.size(), 1u);

  // Entries handled after the expiry are not sent (the handling time counts, not the entry's),
  // to the fraction of a second.
  config.durationSeconds = 1;
  const auto created = std::chrono::steady_clock::now();
  SyslogAdapter shortLived(config);
  auto late = boost::make_shared<RecordingSender>();
  shortLived.overrideSender(late);
  shortLived.print(LogMask::ERR, at(2026, 1, 1, 0, 0, 0), "", "early");
  EXPECT_EQ(late->sent.size(), 1u);
  std::this_thread::sleep_until(created + std::chrono::milliseconds(1150));
  shortLived.print(LogMask::ERR, at(2026, 1, 1, 0, 0, 0), "", "late");
  EXPECT_EQ(late->sent.size(), 1u) << "still sending after the expiry";

  config.durationSeconds = 0;  // without end
  SyslogAdapter endless(config);
  endless.overrideSender(sender);
  endless.print(LogMask::ERR, at(2026, 1, 1, 0, 0, 0), "", "forever");
  EXPECT_EQ(sender->sent.size(), 2u);
}

TEST(SyslogAdapter, UnresolvableHostIsReportedAndSendsNothing) {
  test::ScopedCaptureLog cap;
  SyslogAdapter adapter(SyslogConfig{"no-such-host.invalid", 514, "", "", 16, 0, true});
  EXPECT_TRUE(cap->waitFor(
      "ERROR: Could not set up syslog log adapter, no message will be sent to no-such-host.invalid:514: "));
}

TEST(ActivateSyslog, DatagramReachesListenerWithPortAndFacilityFromOption) {
  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog cap;
  SyslogListener listener;
  ASSERT_TRUE(activateSyslog("127.0.0.1:" + std::to_string(listener.port()) + ":3"));
  TLOG_ERROR << "to syslog";
  std::string d = listener.receiveContaining("to syslog");
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.substr(0, 4), "<27>");  // facility 3, severity 3
  EXPECT_NE(d.find(" trelk:  {"), std::string::npos);
  EXPECT_NE(d.find("syslog_adapter_test.cpp("), std::string::npos);
}

TEST(ActivateSyslog, OptionPieces) {
  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog cap;
  SyslogListener listener;
  // Two colons in a row count as one: the 7 is... the port, here the listener's.
  ASSERT_TRUE(activateSyslog("127.0.0.1::" + std::to_string(listener.port())));
  TLOG_WARN << "double colon";
  std::string d = listener.receiveContaining("double colon");
  EXPECT_EQ(d.substr(0, 5), "<132>");  // default facility 16, warn 4

  EXPECT_FALSE(activateSyslog("a:1:2:3"));
  EXPECT_TRUE(cap->waitFor("Too many tokens in syslog option: 'a:1:2:3'"));
  EXPECT_FALSE(activateSyslog(""));  // no syslogHost configured
  EXPECT_FALSE(activateSyslog(":::"));
}

TEST(ActivateSyslog, ConfiguredHostWithEmptyOption) {
  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog cap;
  SyslogListener listener;
  ASSERT_TRUE(Configuration::instance->updateItem(1, "syslogHost=127.0.0.1"));
  ASSERT_TRUE(Configuration::instance->updateItem(2, "syslogPort=" + std::to_string(listener.port())));
  EXPECT_TRUE(activateSyslog(""));
  Configuration::instance->updateItem(3, "syslogHost=");
  Configuration::instance->updateItem(4, "syslogPort=514");
  TLOG_ERROR << "configured host";
  EXPECT_EQ(listener.receiveContaining("configured host").substr(0, 5), "<131>");
}

TEST(UpdateSyslogSettings, ReplacesServerOutputAndRestoresDefaultMask) {
  test::ScopedCaptureLog cap;
  SyslogListener first, second;
  const LogMask::log_t before = trelk_log_handle.handle()->mask.load();

  SyslogConfig config{"127.0.0.1", first.port(), "srv", "default.debug", 16, 0, true};
  EXPECT_TRUE(updateSyslogSettings(config));
  EXPECT_TRUE(trelk_log_handle.handle()->enabled(LogMask::DBG));
  TLOG_DEBUG << "to first";
  EXPECT_EQ(first.receiveContaining("to first").substr(0, 5), "<135>");

  config.port = second.port();
  config.logSpec = "";
  EXPECT_TRUE(updateSyslogSettings(config));
  // The first call's saved mask is back; the empty text of the second changes nothing.
  EXPECT_EQ(trelk_log_handle.handle()->mask.load(), before);
  TLOG_ERROR << "to second";
  EXPECT_FALSE(second.receiveContaining("to second").empty());
  EXPECT_TRUE(first.receiveContaining("to second", 200).empty());

  config.enabled = false;
  EXPECT_TRUE(updateSyslogSettings(config));
  TLOG_ERROR << "to nobody";
  EXPECT_TRUE(second.receiveContaining("to nobody", 300).empty());
}

TEST(UpdateSyslogSettings, ForgetsOutputDeletedWhenLoggingStops) {
  SyslogListener listener;
  {
    test::ScopedCaptureLog cap;
    EXPECT_TRUE(updateSyslogSettings(SyslogConfig{"127.0.0.1", listener.port(), "", "", 16, 0, true}));
  }  // the log stops and deletes the server output
  test::ScopedCaptureLog cap;
  // Must neither uninstall nor delete the dead output again (ASan would report it).
  EXPECT_TRUE(updateSyslogSettings(SyslogConfig{"", 0, "", "", 16, 0, false}));
}

// Blocks the log thread on the entry "stuck" until opened.
class BlockingOutput : public LogOutput {
 public:
  BlockingOutput() : LogOutput("blocking", true) {}
  void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string&, const std::string& text) override {
    if (text.find("stuck") == std::string::npos) return;
    blocked = true;
    gate.wait();
  }
  test::Gate gate;
  std::atomic<bool> blocked{false};
};

TEST(UpdateSyslogSettings, LeavesTheOutputOfALogThreadThatDidNotStop) {
  const test::ScopedLogStopWait shortWait;
  LogHandle::stop();
  LogHandle::start();
  SyslogListener listener;
  BlockingOutput* blocking = new BlockingOutput();  // owned by the log, then by its lingering thread
  LogHandle::install(blocking, true, __FILE__, __LINE__);
  ASSERT_TRUE(updateSyslogSettings(SyslogConfig{"127.0.0.1", listener.port(), "", "", 16, 0, true}));
  TLOG_WARN << "stuck";
  ASSERT_TRUE(test::waitUntil([blocking] { return blocking->blocked.load(); }));
  LogHandle::stop();  // gives up waiting: the thread keeps its outputs, the server output among them
  LogHandle::start();
  // The new log does not hold the old server output: it must be left to the thread that does.
  EXPECT_TRUE(updateSyslogSettings(SyslogConfig{"", 0, "", "", 16, 0, false}));
  blocking->gate.open();
  EXPECT_FALSE(listener.receiveContaining("stuck").empty());
}

TEST(UdpSyslogSender, ClosedPortDoesNotFeedItsOwnReports) {
  test::ScopedCaptureLog cap;
  uint16_t closedPort;
  {
    SyslogListener gone;
    closedPort = gone.port();
  }
  SyslogConfig config{"127.0.0.1", closedPort, "", "", 16, 0, true};
  ASSERT_TRUE(updateSyslogSettings(config));
  for (int i = 0; i < 20; ++i) TLOG_ERROR << "entry " << i;
  ASSERT_TRUE(cap->waitFor("entry 19"));
  // Let the log thread settle: reports of failed sends must stay bounded by the entries logged.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  size_t reports = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    reports = cap->count("ERROR: Could not send syslog message [");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(reports, 21u);
  for (const auto& line : cap->lines()) {
    // A report never carries another report inside it.
    size_t first = line.text.find("Could not send syslog message");
    if (first != std::string::npos) {
      EXPECT_EQ(line.text.find("Could not send syslog message", first + 1), std::string::npos);
    }
  }
  updateSyslogSettings(SyslogConfig{"", 0, "", "", 16, 0, false});
}

}  // namespace
}  // namespace trelk
