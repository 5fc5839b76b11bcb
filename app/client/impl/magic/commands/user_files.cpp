#include "app/client/impl/magic/commands/user_files.h"

#include "base/configuration.h"
#include "base/environment.h"

namespace trelk {

bool userDataDir(std::string& dir) {
  return Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false));
}

}  // namespace trelk
