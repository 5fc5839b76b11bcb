#include "base/logoutput_file.h"

#include <climits>
#include <iostream>

#include <boost/filesystem/path.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/environment_common.h"

TRELK_LOG_REGISTER(LOG)

namespace trelk {

int LogOutputFile::sizeLimit(unsigned long long thousands) {
  if (thousands > static_cast<unsigned long long>(INT_MAX) / 1000) return INT_MAX;
  return static_cast<int>(thousands * 1000);
}

int LogOutputFile::countLimit(unsigned long long count) {
  return count > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

LogOutputFile::LogOutputFile(const std::string& name, const std::string& path)
    : LogOutput(name, true),
      path_(path),
      file_(path, sizeLimit(Configuration::instance->logfileMaxSize(false)),
            countLimit(Configuration::instance->logfileMaxCount(false))) {}

void LogOutputFile::print(LogMask::log_t, const boost::posix_time::ptime& time, const std::string& stamp,
                          const std::string& text) {
  boost::filesystem::ofstream& os = file_.getOfStream();
  if (os.is_open()) {
    LogOutput::print(os, time, stamp, text);
  } else {
    std::cerr << "Could not open logfile." << std::endl;
  }
}

bool LogOutputFile::createEx(const std::string& dir, const std::string& name, LogOutput** made) {
  if (Configuration::instance->disableDiscUsage(false)) return true;
  const std::string encoded = encodeFilenamePart(name);
  boost::filesystem::path file(encoded);
  if (!file.has_root_directory()) file = boost::filesystem::path(dir) / "logs" / (encoded + ".txt");
  if (!CommonEnvironment::ensureDirExists(file.parent_path().string())) return false;
  LogOutputFile* output = new LogOutputFile(file.stem().string(), file.string());
  if (made) *made = output;
  if (!LogHandle::install(output, true, __FILE__, __LINE__)) {
    // Logging is stopped: nobody would own the output.
    if (made) *made = nullptr;
    delete output;
    return false;
  }
  if (Configuration::instance->logUnbuffered(false)) LogHandle::useUnbufferedLog();
  return true;
}

bool LogOutputFile::create(const std::string& dir, const std::string& name) { return createEx(dir, name, nullptr); }

bool LogOutputFile::createUsingDefaultHomeDir(std::string name) {
  std::string dir;
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false))) {
    return false;
  }
  return createEx(dir, name, nullptr);
}

}  // namespace trelk
