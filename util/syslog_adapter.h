#pragma once
// Copies log entries to a syslog host, one BSD-syslog line per UDP datagram.
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "base/logoutput.h"

namespace trelk {

struct SyslogConfig {
  std::string host;
  uint16_t port = 514;
  std::string hostname;  // empty: this machine's host name
  std::string logSpec;   // log-setting text applied when the settings come from a server
  uint8_t facility = 16;
  uint32_t durationSeconds = 0;  // 0: without end
  bool enabled = true;
};

class SyslogSender {
 public:
  virtual ~SyslogSender() {}
  virtual void send(std::stringstream& message) = 0;
};

// Resolves and connects in its constructor (blocking); sends nothing when that failed.
class UdpSyslogSender : public SyslogSender {
 public:
  UdpSyslogSender(const std::string& host, uint16_t port);
  ~UdpSyslogSender() override;
  void send(std::stringstream& message) override;
  bool ready() const { return ready_; }

 private:
  boost::asio::io_service io_;
  boost::asio::ip::udp::socket socket_;
  bool ready_ = false;
};

class SyslogAdapter : public LogOutput {
 public:
  explicit SyslogAdapter(SyslogConfig config);
  ~SyslogAdapter() override;

  void print(LogMask::log_t level, const boost::posix_time::ptime& time, const std::string& stamp,
             const std::string& text) override;
  void overrideSender(boost::shared_ptr<SyslogSender> sender) { sender_ = std::move(sender); }

  static std::stringstream& createPri(std::stringstream& os, LogMask::log_t level, uint8_t facility);
  void createHeader(std::stringstream& os, const boost::posix_time::ptime& time) const;
  static std::stringstream& formatTime(std::stringstream& os, const boost::posix_time::ptime& time);
  static std::stringstream& createBody(std::stringstream& os, const std::string& text);
  static int mapToSeverity(LogMask::log_t level);

  const SyslogConfig& config() const { return config_; }

 private:
  boost::optional<boost::posix_time::ptime> expiry_;
  SyslogConfig config_;
  boost::shared_ptr<SyslogSender> sender_;
};

// Installs an output from the configuration's syslog keys and `option` ("host[:port[:facility]]");
// true when one was installed.
bool activateSyslog(const std::string& option);
// Replaces the output set up by the previous call with one for `config` (none when disabled)
// and applies its log-setting text. Always true.
bool updateSyslogSettings(SyslogConfig config);

}  // namespace trelk
