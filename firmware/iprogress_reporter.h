#pragma once
// A sink for the progress of a firmware update or of one TFTP transfer. -1 in progress or max
// means "none". Called from the update's worker thread.

class IProgressReporter {
 public:
  virtual ~IProgressReporter() = default;
  virtual void reportProgress(int state, int progress, int max) = 0;
};
