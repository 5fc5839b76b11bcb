/*
 * Supplies the home directory, file mode and module folder for POSIX systems. The module folder is
 * searched once per process through three sources of falling preference, and the result is kept in
 * a global that all instances share. The two free helpers stand apart from the class: one writes a
 * whole text to a descriptor, the other cuts the last word from a line of the memory map.
 */
#include "base/environment_unix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>

#include <boost/filesystem/path.hpp>

#include "base/log.h"
#include "base/text_helpers.h"

namespace trelk {

namespace {

std::once_flag g_moduleDirOnce;
std::string g_moduleDir;

std::string parentOf(const std::string& path) { return boost::filesystem::path(path).parent_path().string(); }

// A bare file name has an empty parent; neither that nor "." tells where the module lies, so the
// search goes on to the next source.
bool usable(const std::string& dir) { return !dir.empty() && dir != "."; }

}  // namespace

bool writeFully(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A short write is normal: if 4 of 10 bytes are taken, the next round offers the other 6.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

namespace StringUtil {
std::string getLastWord(const std::string& s) {
  const std::string::size_type blank = s.rfind(' ');
  return blank == std::string::npos ? s : s.substr(blank + 1);
}
}  // namespace StringUtil

bool UnixEnvironment::getTrelkUserDataDir(std::string& dir, const std::string& name) {
  std::string override = userDataDirOverride();
  if (!override.empty()) return overrule(override, dir);

  const char* home = std::getenv("HOME");
  // The name "Trelk" gives the folder ".trelk" under HOME.
  const std::string path = std::string(home ? home : "~") + "/." + to_lowercase(name);
  if (!ensureDirExists(path)) return false;
  dir = path;
  return true;
}

bool UnixEnvironment::getModulePath(std::string& dir) {
  // call_once makes other threads wait for the first search and then see its result, so the plain
  // read below needs no lock.
  std::call_once(g_moduleDirOnce, [this] { g_moduleDir = findModulePath(); });
  dir = g_moduleDir;
  return true;
}

bool UnixEnvironment::makeFilePrivate(const std::string& path) {
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) == 0) return true;
  TLOG_ERROR << "Could not set permission: " << std::strerror(errno);
  return false;
}

std::string UnixEnvironment::findModulePath() {
  const std::string lib = getDynLibPath();
  const std::string libDir = parentOf(lib);
  if (usable(libDir)) return libDir;

  const std::string mapped = getModulePathProcSelfMapsUnix(boost::filesystem::path(lib).filename().string());
  if (usable(mapped)) return mapped;

  char buffer[1024];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // is treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) {
    TLOG_ERROR << "Error determining full path of application image file (/proc/self/exe)";
    return std::string();
  }
  return parentOf(std::string(buffer, static_cast<size_t>(n)));
}

std::string UnixEnvironment::getModulePathProcSelfMapsUnix(const std::string& name) {
  std::regex pattern;
  try {
    pattern = std::regex(name.empty() ? std::string("(.*)/(\\w*trelk\\w*.so)") : "(.*)/(" + name + ")");
  } catch (const std::regex_error&) {
    return std::string();
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::smatch match;
  while (std::getline(maps, line)) {
    const std::string word = StringUtil::getLastWord(line);
    // The whole word must match. The greedy first group runs to the last slash, so
    // /opt/x/lib/libtrelk.so yields /opt/x/lib.
    if (std::regex_match(word, match, pattern)) return match[1].str();
  }
  return std::string();
}

}  // namespace trelk
