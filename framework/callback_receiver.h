#pragma once
// Receives status reports (progress, completion, errors) from an application's work.
#include "util/trelk_events.h"

namespace trelk {

class CallbackReceiver {
 public:
  virtual ~CallbackReceiver() {}
  // `status` is the kind of report, `detail` its event code, `info` where it comes from.
  virtual void callback(int status, int detail, const ErrorInfo& info) = 0;
};

}  // namespace trelk
