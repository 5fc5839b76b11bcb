#pragma once
// Prepares the user data directory when the engine starts: version check with clean-up after an
// upgrade, default configuration file, configuration read, syslog and file log.
#include <cstdint>
#include <string>

#include <boost/thread/mutex.hpp>

#include "util/version.h"

namespace trelk {

class LogOutput;

class TrelkApplication {
 public:
  TrelkApplication() = default;
  ~TrelkApplication();
  TrelkApplication(const TrelkApplication&) = delete;
  TrelkApplication& operator=(const TrelkApplication&) = delete;

  // The whole start-up; a null `urlScheme` leaves the configured scheme.
  bool initClient(const char* urlScheme, const std::string& logName, bool backupConfig,
                  const std::string& configFileName);

  bool initHomeDir(bool backupConfig, const std::string& configFileName);
  bool readVersion(Version& version);
  bool cleanupHomeDir(bool backupConfig, const std::string& configFileName);
  void writeVersion();
  bool initConfig(const std::string& configFileName);
  bool readConfig(const std::string& dir, const std::string& configFileName);
  bool initLog(const std::string& logName);

  LogOutput* fileOutput() const { return fileOutput_; }

 private:
  boost::mutex mutex_;
  LogOutput* fileOutput_ = nullptr;
  // Ours by id, not by address: a restarted log frees our output and may place another there.
  uint64_t fileOutputId_ = 0;
};

}  // namespace trelk
