#include "base/environment_linux.h"

#include <dlfcn.h>

#include <boost/filesystem/operations.hpp>

namespace trelk {

namespace dynlibpath {

namespace {

std::string askLoader() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&askLoader), &info) == 0 || info.dli_fname == nullptr) return std::string();
  std::string path = info.dli_fname;
  // A relative name is relative to the directory the process started in, which may change later.
  if (path.find('/') != std::string::npos && path[0] != '/') {
    boost::system::error_code ec;
    const boost::filesystem::path cwd = boost::filesystem::current_path(ec);
    if (!ec) path = (cwd / path).string();
  }
  return path;
}

const std::string& loadedPath() {
  static const std::string path = askLoader();
  return path;
}

// Records the path while the module is being loaded.
struct LoadHook {
  LoadHook() { loadedPath(); }
} g_loadHook;

}  // namespace

std::string getDynLibPath() { return loadedPath(); }

}  // namespace dynlibpath

std::string LinuxEnvironment::getOsString() { return std::string(); }

std::string LinuxEnvironment::getPlatformString() { return "Linux"; }

std::string LinuxEnvironment::getDynLibPath() { return dynlibpath::getDynLibPath(); }

}  // namespace trelk
