#pragma once
// The Linux variant of the environment.
#include <string>

#include "base/environment_unix.h"

namespace trelk {

class LinuxEnvironment : public UnixEnvironment {
 public:
  std::string getOsString() override;
  std::string getPlatformString() override;
  std::string getDynLibPath() override;
};

namespace dynlibpath {
// The file that holds this module, as the dynamic loader named it when the module was loaded
// (made absolute against the start-up directory); empty when the loader could not say.
std::string getDynLibPath();
}  // namespace dynlibpath

}  // namespace trelk
