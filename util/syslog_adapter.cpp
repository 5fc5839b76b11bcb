#include "util/syslog_adapter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/configuration.h"
#include "util/string_utils.h"

namespace trelk {

namespace {

// Reports of failed sends carry this text. No syslog output forwards them: a report sent through
// a failing output would fail again and cause the next report, without end.
const char kSendFailure[] = "ERROR: Could not send syslog message [";

// The output installed by updateSyslogSettings and the DEFAULT mask saved when it was installed.
boost::recursive_mutex g_serverMutex;
SyslogAdapter* g_serverOutput = nullptr;
LogMask::log_t g_savedMask = 0;

std::string machineHostName() {
  char name[1024];
  if (gethostname(name, sizeof name) != 0) return "unknown";
  name[sizeof name - 1] = '\0';
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

UdpSyslogSender::UdpSyslogSender(const std::string& host, uint16_t port) : socket_(io_) {
  try {
    boost::asio::ip::udp::resolver resolver(io_);
    boost::asio::ip::udp::resolver::query query(host, std::to_string(port),
                                                boost::asio::ip::resolver_query_base::address_configured);
    boost::asio::connect(socket_, resolver.resolve(query));
    ready_ = true;
  } catch (const std::exception& e) {
    TLOG_ERROR << "ERROR: Could not set up syslog log adapter, no message will be sent to " << host << ":" << port
               << ": " << e.what();
  }
}

UdpSyslogSender::~UdpSyslogSender() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void UdpSyslogSender::send(std::stringstream& message) {
  if (!ready_) return;
  const std::string text = message.str();
  boost::system::error_code ec;
  socket_.send(boost::asio::buffer(text), 0, ec);
  if (ec) TLOG_ERROR << kSendFailure << text << "] due to network error: " << ec.message();
}

// ---------------------------------------------------------------------------------------------

SyslogAdapter::SyslogAdapter(SyslogConfig config)
    : LogOutput("syslog", true), config_(std::move(config)),
      sender_(new UdpSyslogSender(config_.host, config_.port)) {
  if (config_.durationSeconds != 0) {
    expiry_ = boost::posix_time::microsec_clock::universal_time() +
              boost::posix_time::seconds(config_.durationSeconds);
  }
}

SyslogAdapter::~SyslogAdapter() {
  // The log output deletes the outputs it still holds when logging stops: forget this one then.
  boost::recursive_mutex::scoped_lock lock(g_serverMutex);
  if (g_serverOutput == this) g_serverOutput = nullptr;
}

int SyslogAdapter::mapToSeverity(LogMask::log_t level) {
  switch (level) {
    case LogMask::FATAL: return 1;
    case LogMask::ERR: return 3;
    case LogMask::WARN: return 4;
    case LogMask::INFO: return 6;
    default: return 7;
  }
}

std::stringstream& SyslogAdapter::createPri(std::stringstream& os, LogMask::log_t level, uint8_t facility) {
  os << "<" << (facility * 8 + mapToSeverity(level)) << ">";
  return os;
}

std::stringstream& SyslogAdapter::formatTime(std::stringstream& os, const boost::posix_time::ptime& time) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (time.is_special()) return os;
  boost::gregorian::date d = time.date();
  boost::posix_time::time_duration tod = time.time_of_day();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02d %02d:%02d:%02d", kMonths[d.month() - 1], static_cast<int>(d.day()),
                static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
  os << buf;
  return os;
}

void SyslogAdapter::createHeader(std::stringstream& os, const boost::posix_time::ptime& time) const {
  formatTime(os, time);
  os << " " << (config_.hostname.empty() ? machineHostName() : config_.hostname) << " ";
}

std::stringstream& SyslogAdapter::createBody(std::stringstream& os, const std::string& text) {
  os << "trelk: " << text;
  return os;
}

void SyslogAdapter::print(LogMask::log_t level, const boost::posix_time::ptime& time, const std::string&,
                          const std::string& text) {
  if (expiry_ && *expiry_ < boost::posix_time::microsec_clock::universal_time()) return;
  if (text.find(kSendFailure) != std::string::npos) return;
  std::stringstream message;
  createPri(message, level, config_.facility);
  createHeader(message, time);
  createBody(message, text);
  if (sender_) sender_->send(message);
}

// ---------------------------------------------------------------------------------------------

bool activateSyslog(const std::string& option) {
  SyslogConfig config;
  config.host = Configuration::instance->syslogHost(false);
  config.port = static_cast<uint16_t>(Configuration::instance->syslogPort(false));
  config.facility = static_cast<uint8_t>(Configuration::instance->syslogFacility(false));
  if (!option.empty()) {
    std::vector<std::string> pieces;
    tokenize(option, ":", pieces);
    if (pieces.size() > 3) {
      TLOG_ERROR << "Too many tokens in syslog option: '" << option << "'";
      return false;
    }
    if (pieces.size() >= 1) config.host = pieces[0];
    if (pieces.size() >= 2) config.port = static_cast<uint16_t>(std::atoi(pieces[1].c_str()));
    if (pieces.size() >= 3) config.facility = static_cast<uint8_t>(std::atoi(pieces[2].c_str()));
  }
  if (config.host.empty()) return false;
  SyslogAdapter* output = new SyslogAdapter(config);
  if (!LogHandle::install(output, true, __FILE__, __LINE__)) {
    delete output;  // logging is stopped: nothing would own it
    return false;
  }
  return true;
}

bool updateSyslogSettings(SyslogConfig config) {
  boost::recursive_mutex::scoped_lock lock(g_serverMutex);
  if (SyslogAdapter* old = g_serverOutput) {
    g_serverOutput = nullptr;
    // Once uninstall returns the log thread no longer calls it. An output the running log does
    // not hold still belongs to an earlier log output (one whose thread did not stop, or one
    // deleting it right now), and so does the mask saved then.
    if (LogHandle::uninstall(old, __FILE__, __LINE__)) {
      delete old;
      if (LogMask* record = trelk_log_handle.handle()) record->mask.store(g_savedMask, std::memory_order_relaxed);
    }
  }
  if (!config.enabled) return true;
  SyslogAdapter* output = new SyslogAdapter(config);
  g_serverOutput = output;
  if (!LogHandle::install(output, true, __FILE__, __LINE__)) {
    // Logging is stopped: nothing would own the output.
    g_serverOutput = nullptr;
    delete output;
    return true;
  }
  LogMask* record = trelk_log_handle.handle();
  g_savedMask = record ? record->mask.load(std::memory_order_relaxed) : 0;
  Log::enableString(config.logSpec, __FILE__, __LINE__);
  return true;
}

}  // namespace trelk
