#pragma once
// The file log: a log output writing into a rotating file under the user data directory.
#include <memory>
#include <string>

#include "base/logoutput.h"
#include "util/rotating_file.h"

namespace trelk {

class LogOutputFile : public LogOutput {
 public:
  // Size limit `logfileMaxSize` thousand bytes and `logfileMaxCount` files, read now.
  LogOutputFile(const std::string& name, const std::string& path);

  void print(LogMask::log_t level, const boost::posix_time::ptime& time, const std::string& stamp,
             const std::string& text) override;
  std::string persistentName() const override { return path_; }

  // Makes, installs and starts the output for the log `name` below `dir` (relative names land in
  // "logs" with ".txt" appended). True without an output when disc usage is disabled.
  static bool createEx(const std::string& dir, const std::string& name, LogOutput** made);
  static bool create(const std::string& dir, const std::string& name);
  static bool createUsingDefaultHomeDir(std::string name);

  // The rotating file's limits for the configured values: clamped into what it can hold, so that
  // an oversized setting never wraps into a tiny or negative limit.
  static int sizeLimit(unsigned long long thousands);
  static int countLimit(unsigned long long count);

  const RotatingFile& file() const { return file_; }

 private:
  std::string path_;
  RotatingFile file_;
};

}  // namespace trelk
