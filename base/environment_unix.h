#pragma once
// The POSIX part of the environment: home directory, file modes and the module path search.
#include <string>

#include "base/environment_common.h"

namespace trelk {

class UnixEnvironment : public CommonEnvironment {
 public:
  bool getTrelkUserDataDir(std::string& dir, const std::string& name) override;
  // Computed once per process by findModulePath().
  bool getModulePath(std::string& dir) override;
  bool makeFilePrivate(const std::string& path) override;
  // The loader's path when it names a folder, else the folder of the mapped module file in
  // /proc/self/maps, else the executable's folder from /proc/self/exe; empty when all fail.
  std::string findModulePath() override;

  // The folder of the first mapped file called `name` (any file ending "trelk<...>.so" when
  // empty); empty when there is none or `name` does not form a valid pattern.
  static std::string getModulePathProcSelfMapsUnix(const std::string& name);
};

// Writes all of `text` to the open descriptor, resuming after interrupted and partial writes;
// false on the first error.
bool writeFully(int fd, const std::string& text);

namespace StringUtil {
// The part of `s` after its last blank, or all of `s` when it has none.
std::string getLastWord(const std::string& s);
}  // namespace StringUtil

}  // namespace trelk
