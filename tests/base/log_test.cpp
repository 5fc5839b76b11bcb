/*
 * Proves only that base/log.h compiles when it is included first.
 */
#include "base/log.h"

#include <gtest/gtest.h>

TEST(LogSmoke, Builds) { SUCCEED(); }
