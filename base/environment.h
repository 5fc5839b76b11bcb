#pragma once
// The process-wide environment.
#include "base/environment_common.h"

namespace trelk {

class Environment {
 public:
  Environment() = delete;
  // The instance for this platform, made on first use; callers ask each time and do not keep or
  // own it. With `reset` the instance is deleted and null returned (the next call makes a new one).
  static CommonEnvironment* accessInstance(bool reset);
};

}  // namespace trelk
