// Linked into every fuzz target: the log gets a started output that drops each line. Until an
// output is started the log keeps every entry, which would grow without end over millions of
// inputs; once started, the log thread's backlog limit applies.
#include <cstddef>

#include "base/log.h"
#include "base/logoutput.h"

namespace {

void discard(const char*, size_t) {}

struct DiscardLog {
  DiscardLog() {
    trelk::LogHandle::start();
    trelk::LogHandle::install(new trelk::LogOutputCallback("fuzz", discard), true, __FILE__, __LINE__);
  }
};

const DiscardLog discardLog;

}  // namespace
