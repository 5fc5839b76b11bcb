#pragma once
// The engine's log levels in the system's log. The log functions themselves are declared with
// the engine's other platform functions.
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

// Engine level to log level bit: 1 to 32 the same bit, 64 user2, 128 user1, 256 user3,
// 512 state, anything else trace.
UTRELK_API unsigned utrelk_to_trelk_logmask(unsigned level);
