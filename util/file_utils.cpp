#include "util/file_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "base/environment.h"
#include "base/environment_common.h"
#include "base/environment_unix.h"
#include "base/log.h"

namespace trelk {

namespace fs = boost::filesystem;

bool readFile(const std::string& path, std::string& content) {
  boost::system::error_code ec;
  if (!fs::exists(path, ec) || ec) return false;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return false;
  // Through read(), which turns a failing read (a folder, an I/O error) into the bad state
  // where a buffer iterator would throw.
  std::string data;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer), in.gcount() > 0) data.append(buffer, static_cast<size_t>(in.gcount()));
  if (in.bad()) return false;
  content.swap(data);
  return true;
}

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
  // mkstemp gives every writer a name of its own beside the target, so the rename stays within
  // one file system and two writers never share a temporary file.
  std::vector<char> temp(path.begin(), path.end());
  static const char kSuffix[] = ".XXXXXX";
  temp.insert(temp.end(), kSuffix, kSuffix + sizeof kSuffix);
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errnoText("cannot create a temporary file");
    return false;
  }
  bool ok = writeFully(fd, content);
  if (!ok) error = errnoText("cannot write");
  if (::close(fd) != 0 && ok) {
    error = errnoText("cannot close");
    ok = false;
  }
  if (ok && ::rename(temp.data(), path.c_str()) != 0) {
    error = errnoText("cannot rename");
    ok = false;
  }
  if (!ok) ::unlink(temp.data());
  return ok;
}

bool listFilesInDir(std::set<std::string>& files, const std::string& dir, const std::string& extension) {
  try {
    if (!fs::is_directory(dir)) {
      TLOG_ERROR << dir << " is not a directory";
      return false;
    }
    std::string wanted = extension;
    if (wanted != "*" && !wanted.empty() && wanted[0] != '.') wanted = "." + wanted;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
      const fs::path& p = it->path();
      if (wanted != "*" && p.filename().extension().string() != wanted) continue;
      if (fs::is_regular_file(fs::status(p))) files.insert(p.filename().string());
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    TLOG_ERROR << "List files in " << dir << " failed: " << e.what();
  } catch (...) {
    TLOG_ERROR << "List files in " << dir << " failed";
  }
  return false;
}

std::string testTrelkDataDirHome() {
  std::string dir;
  if (!Environment::accessInstance(false)->getResourceDir(dir, "test-data")) {
    TLOG_FATAL << "Could not get static resource dir";
    logStack(-1, __FILE__, __LINE__, nullptr, nullptr);
    std::exit(1);
  }
  return dir + "/test-data";
}

}  // namespace trelk
