#include "util/trelk_application.h"

#include <fstream>

#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/environment_common.h"
#include "base/logoutput_file.h"
#include "util/rotating_file.h"
#include "util/syslog_adapter.h"

namespace trelk {

namespace fs = boost::filesystem;

namespace {

const char kVersionFile[] = "version.txt";

bool userDataDir(std::string& dir) {
  return Environment::accessInstance(false)->getTrelkUserDataDir(
      dir, Configuration::instance->dataDir(false));
}

bool lower(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

// Removes `path` with everything below it; a missing path is no failure.
bool removeTree(const fs::path& path) {
  boost::system::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

TrelkApplication::~TrelkApplication() {
  if (fileOutputId_ == 0) return;
  // A stop of the log deletes every installed output: ours is ours to delete only while it is
  // still installed, found by its id in one step under the log's lock.
  LogOutput* own = LogHandle::uninstallById(fileOutputId_, __FILE__, __LINE__);
  delete own;
}

bool TrelkApplication::initClient(const char* urlScheme, const std::string& logName,
                                  bool backupConfig, const std::string& configFileName) {
  boost::mutex::scoped_lock lock(mutex_);
  const std::string name = encodeFilename(
      configFileName.empty() ? Configuration::instance->defaultConfigFileName() : configFileName);
  bool result = initHomeDir(backupConfig, name) && initConfig(name) && initLog(logName);
  if (urlScheme) Configuration::instance->forceUrlScheme(urlScheme);
  return result;
}

bool TrelkApplication::initHomeDir(bool backupConfig, const std::string& configFileName) {
  Version stored;
  if (readVersion(stored) && !lower(stored, Version())) return true;
  bool cleaned = cleanupHomeDir(backupConfig, configFileName);
  writeVersion();
  return cleaned;
}

bool TrelkApplication::readVersion(Version& version) {
  LogHandle browser(__FILE__, __LINE__, Log::BROWSER);
  std::string dir;
  if (!userDataDir(dir)) return false;
  const fs::path path = fs::path(dir) / kVersionFile;
  boost::system::error_code ec;
  if (fs::status(path, ec).type() == fs::file_not_found) return false;
  ec.clear();
  const uintmax_t size = fs::file_size(path, ec);
  std::string bytes;
  std::ifstream in(path.string(), std::ios::in | std::ios::binary);
  if (!ec && in) {
    bytes.resize(static_cast<size_t>(size));
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  }
  if (ec || !in) {
    // A folder or an unreadable file counts as missing: the start-up cleans up and writes anew.
    TLOG_REC(browser.handle(), LogMask::ERR) << "Error reading " << path.string();
    return false;
  }
  if (boost::optional<Version> parsed = Version::parseSemVer(bytes)) version = *parsed;
  TLOG_REC(browser.handle(), LogMask::TRACE)
      << "Read file " << path.string() << " of size " << size;
  return true;
}

bool TrelkApplication::cleanupHomeDir(bool backupConfig, const std::string& configFileName) {
  TLOG_TRACE << "Cleaning up cached data after binary upgrade";
  std::string dir;
  if (!userDataDir(dir)) return false;
  const fs::path home(dir);
  if (!removeTree(home / "html_dd")) TLOG_WARN << "Could not remove HTML dd cache";
  if (!removeTree(home / "skins")) TLOG_WARN << "Could not remove skin cache";
  if (backupConfig) {
    const fs::path config = home / configFileName;
    const fs::path backup = home / (configFileName + ".bak");
    if (!removeTree(backup)) TLOG_WARN << "Could not remove old config backup";
    boost::system::error_code ec;
    fs::rename(config, backup, ec);
    if (ec) TLOG_WARN << "Could not backup config file";
  }
  return true;
}

void TrelkApplication::writeVersion() {
  LogHandle browser(__FILE__, __LINE__, Log::BROWSER);
  std::string dir;
  if (!userDataDir(dir)) return;
  const std::string path = (fs::path(dir) / kVersionFile).string();
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  // A version file that cannot be written makes the next start-up clean up again: say so.
  if (!out) {
    TLOG_REC(browser.handle(), LogMask::ERR)
        << "Could not write version file: cannot open " << path;
    return;
  }
  out << Version();
  out.close();
  if (!out)
    TLOG_REC(browser.handle(), LogMask::ERR)
        << "Could not write version file: write to " << path << " failed";
}

bool TrelkApplication::initConfig(const std::string& configFileName) {
  std::string dir;
  if (!userDataDir(dir)) return false;
  const fs::path target = fs::path(dir) / configFileName;
  boost::system::error_code ec;
  if (fs::status(target, ec).type() == fs::file_not_found) {
    std::string resourceDir;
    const std::string resource = "configuration/" + configFileName;
    // A built-in default configuration is optional: without one the reader starts empty.
    if (Environment::accessInstance(false)->findResourceDir(resourceDir, resource)) {
      fs::copy_file(fs::path(resourceDir) / resource, target,
                    ec);  // failures are left to the reader
    }
  }
  return Configuration::instance->readConfigFile(dir, true, configFileName);
}

bool TrelkApplication::readConfig(const std::string& dir, const std::string& configFileName) {
  return Configuration::instance->readConfigFile(dir, false, configFileName);
}

bool TrelkApplication::initLog(const std::string& logName) {
  std::string dir;
  if (!userDataDir(dir)) return false;
  activateSyslog(std::string());
  if (Configuration::instance->disableDiscUsage(false)) return true;
  fileOutput_ = nullptr;
  bool made = LogOutputFile::createEx(dir, logName, &fileOutput_);
  fileOutputId_ = fileOutput_ ? fileOutput_->id() : 0;
  return made;
}

}  // namespace trelk
