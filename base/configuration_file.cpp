// The configuration file: reading it line by line into the modifiable keys, regenerating its
// text from the store, and rewriting it when that text differs.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <sstream>

#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/configuration_impl.h"
#include "base/environment.h"
#include "base/environment_unix.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/string_utils.h"
#include "util/version.h"

TRELK_LOG_REGISTER(CONFIG)

namespace fs = boost::filesystem;

namespace trelk {

namespace {

const char* const kRule = "#---------------------------------------------------------------";

const char* const kExplanation[] = {
    "# Lines starting with '#' are treated as comments.",
    "# The last '#' and the rest of the keyValue is treated as a comment.",
    "#",
    "# WARNING:",
    "#   - This file is read and then overwritten by the program.",
    "#   - Values defined by you will be retained in the file",
    "#     only if the value is still in use.",
    "#   - When relevant, the default value is added as a comment.",
    "#",
    "# ADVICE: Changing values from default to special value",
    "#   - Write the new value after '='.",
    "#   - Remove the '#' in front of the keyValue.",
    "",
};

// Key lines that differ from the default are padded to this width before their default note.
const size_t kValueColumn = 49;

// A larger file is refused: the generated file is about 5 KiB.
constexpr off_t kMaxConfigFileSize = 1024 * 1024;

const char kUtf8Bom[] = "\xEF\xBB\xBF";

enum class ReadResult { Missing, Read, NotRegular, TooLarge, Failed };

// Reads the whole file into `text`. Never blocks: a FIFO, device or folder is refused before
// anything is read, and so is a file above the size limit.
ReadResult readConfigText(const std::string& path, std::string& text) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  if (!S_ISREG(st.st_mode)) return ReadResult::NotRegular;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ReadResult::Failed;
  // Checked again on what was opened: the path may have changed in between.
  ReadResult result = ReadResult::Read;
  if (::fstat(fd, &st) != 0) {
    result = ReadResult::Failed;
  } else if (!S_ISREG(st.st_mode)) {
    result = ReadResult::NotRegular;
  } else if (st.st_size > kMaxConfigFileSize) {
    result = ReadResult::TooLarge;
  }
  std::string data;
  char buffer[8192];
  while (result == ReadResult::Read) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = ReadResult::Failed;
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (data.size() > static_cast<size_t>(kMaxConfigFileSize)) result = ReadResult::TooLarge;
  }
  ::close(fd);
  if (result == ReadResult::Read) text.swap(data);
  return result;
}

// Whether a rewrite may put a file at `path`: only over a regular file (a link is followed), or
// where nothing is, not even a link. A device, FIFO, folder, or a dangling or looping link is
// never replaced.
bool mayReplace(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (errno != ENOENT) return false;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void warnNotReplaced(const std::string& path) {
  TLOG_WARN << "The configuration file: " << path << " is not a regular file and is not rewritten";
}

std::string trim(const std::string& text) { return strip(text, " "); }

// The line as it may be logged: the value of a secret key, in an entry or in a commented-out
// entry, is replaced.
std::string maskedForLog(const std::string& line) {
  const size_t start = line.find_first_not_of('#');
  const size_t eq = line.find('=');
  if (start == std::string::npos || eq == std::string::npos || eq < start) return line;
  if (!ConfigurationImpl::isSecret(trim(line.substr(start, eq - start)))) return line;
  return line.substr(0, eq + 1) + "****";
}

// Replaces the file at `path` with `text` through a temporary file beside it, so that a failed
// write never leaves a half-written configuration. A symbolic link is followed, and the old
// file's permissions are kept from the start. False when the file may not be written or the
// temporary file could not be created (`opened` false), or when writing or replacing failed.
// The caller has checked mayReplace.
bool replaceFile(const std::string& path, const std::string& text, bool& opened) {
  boost::system::error_code ec;
  fs::path target(path);
  const fs::file_status old = fs::status(target, ec);
  const bool existed = fs::exists(old);
  if (existed) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  if (fs::is_regular_file(old)) {
    // As when writing in place: a file that may not be opened for writing is left alone.
    const int probe = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    opened = probe >= 0;
    if (!opened) return false;
    ::close(probe);
  }
  const std::string temp = target.string() + ".tmp";
  ::unlink(temp.c_str());
  const mode_t mode = existed ? static_cast<mode_t>(old.permissions() & fs::perms_mask) : 0666;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  opened = fd >= 0;
  if (!opened) return false;
  // The creation mode is reduced by the umask; an existing file's mode is taken over exactly.
  bool ok = (!existed || ::fchmod(fd, mode) == 0) && writeFully(fd, text);
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool ConfigurationImpl::updateFrom(std::istream& in) {
  int lineNo = 1;
  std::string raw;
  while (in.good() && std::getline(in, raw)) {
    // A file saved by another editor keeps its settings: a byte-order mark before the first
    // line and a carriage return before each line end are no part of the text.
    if (lineNo == 1 && raw.compare(0, sizeof kUtf8Bom - 1, kUtf8Bom) == 0)
      raw.erase(0, sizeof kUtf8Bom - 1);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = trim(raw);
    if (!line.empty()) {
      {
        Log echo;
        if (echo.hasEntry()) echo.getEntry() << LogUtil::quoted(maskedForLog(line));
      }
      if (line[0] != '#') {
        const size_t comment = line.rfind('#');
        if (comment != std::string::npos) line = trim(line.substr(0, comment));
        updateFromLine(lineNo, line);
      }
    }
    ++lineNo;
  }
  return true;
}

bool ConfigurationImpl::updateTo(std::ostream& out) {
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    out << kRule << "\n";
    for (const char* line : kExplanation) out << line << "\n";
    out << "# This configuration file was written by program version " << Version() << "\n";
    out << kRule << "\n";
    for (int i = 0; i < KEY_COUNT; ++i) {
      const ConfigItem& it = *items_[i];
      if (!it.isModifiable()) continue;
      const std::string keyValue = std::string(keyName_[i]) + "=" + it.asSaveString(false);
      if (it.isDefault()) {
        out << "#" << keyValue << "\n";
      } else {
        out << std::left << std::setw(static_cast<int>(kValueColumn)) << keyValue << std::right
            << " # default: " << it.asSaveString(true) << "\n";
      }
      out.flush();
      if (it.comment() != nullptr) {
        out << it.comment() << "\n";
        out.flush();
      }
    }
    out << kRule << "\n";
    out.flush();
    return true;
  } catch (...) {
    TLOG_WARN << "Error building the configuration file";
    return false;
  }
}

bool Configuration::readConfigFile(const std::string& dir, bool force,
                                   const std::string& fileName) {
  // Located once means read once: the path is set exactly when a first reading begins. Tied to
  // this store, so a store made anew (forceDelete) is read again instead of staying unlocated.
  if (!force && !filePath_.empty()) {
    TLOG_INFO << "Reading Config file from " << dir << " ignored - already read: " << filePath_;
    return true;
  }

  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += "/";
  path += fileName.empty() ? defaultConfigFileName() : fileName;
  filePath_ = path;

  boost::system::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  std::string current;
  // A file that was refused stays as the user left it: only what was read is rewritten.
  bool keep = false;
  if (ec || !fs::exists(st)) {
    TLOG_WARN << "The configuration file: " << path << " doesn't exist";
  } else {
    if (Log::enabled(Log::CONFIG, LogMask::INFO)) {
      fs::path shown = fs::canonical(path, ec);
      if (ec) shown = fs::absolute(path);
      TLOG_INFO << "Configuration: " << shown;
    }
    switch (readConfigText(path, current)) {
      case ReadResult::Read: {
        std::istringstream in(current);
        impl_->updateFrom(in);
        break;
      }
      case ReadResult::TooLarge:
        TLOG_ERROR << "Error reading the configuration file: " << path << " is larger than "
                   << kMaxConfigFileSize << " bytes";
        keep = true;
        break;
      case ReadResult::Missing:
      case ReadResult::NotRegular:
      case ReadResult::Failed:
        TLOG_ERROR << "Error reading the configuration file: " << path;
        break;
    }
    impl_->setHosts(false);
  }

  std::ostringstream generated;
  if (!keep && impl_->updateTo(generated)) {
    const std::string text = generated.str();
    if (text != current) {
      if (disableDiscUsage(false)) {
        TLOG_INFO << "Writing updated configuration file disabled (by configuration)";
      } else if (!mayReplace(path)) {
        warnNotReplaced(path);
      } else {
        if (current.empty()) TLOG_WARN << "Creating new configuration file: " << path;
        bool opened = false;
        if (!replaceFile(path, text, opened) && opened) {
          TLOG_ERROR << "Error writing the configuration file: " << path;
        }
      }
    }
  }

  std::istringstream settings(logSetting(false));
  std::string word;
  while (settings >> word) {
    if (word.compare(0, 2, "-l") == 0) word.erase(0, 2);
    word = trim(word);
    if (!word.empty()) Log::enableString(word, __FILE__, __LINE__);
  }
  if (logUnbuffered(false)) LogHandle::useUnbufferedLog();

  impl_->setCheckedVersion(configkey::protocolInitiatorVersion, "protocolInitiatorVersion",
                           protocolInitiatorVersion(false));
  impl_->setCheckedVersion(configkey::protocolResponderVersion, "protocolResponderVersion",
                           protocolResponderVersion(false));
  readDone_ = true;
  return true;
}

bool Configuration::readDefaultConfigFile() {
  std::string dir;
  // Without a user data directory there is no file to read, and none is written elsewhere.
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(dir, dataDir(false))) return false;
  return readConfigFile(dir, false, std::string());
}

bool Configuration::writeConfigFile() {
  if (filePath_.empty()) {
    TLOG_ERROR << "Can't write the configuration file: " << filePath_;
    return false;
  }
  if (!mayReplace(filePath_)) {
    warnNotReplaced(filePath_);
    return false;
  }
  std::ostringstream generated;
  if (!impl_->updateTo(generated)) return false;
  bool opened = false;
  return replaceFile(filePath_, generated.str(), opened);
}

}  // namespace trelk
