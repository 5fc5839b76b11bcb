#pragma once
// The clock the stream engine's stamp functions read. The engine asks for "now" without saying for
// which stream, so a stream sets its own clock for the calls it makes into the engine on its
// thread; outside such a scope the stamps are the process's steady clock.
#include "util/clock.h"

namespace trelk {

// While alive, the engine's stamps on this thread read `clock` (which must outlive the scope).
// Scopes nest; the innermost holds.
class StampClockScope {
 public:
  explicit StampClockScope(const Clock& clock);
  ~StampClockScope();
  StampClockScope(const StampClockScope&) = delete;
  StampClockScope& operator=(const StampClockScope&) = delete;

 private:
  const Clock* const previous_;
};

}  // namespace trelk
