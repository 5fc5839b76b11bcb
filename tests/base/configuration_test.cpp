#include "base/configuration.h"

#include <gtest/gtest.h>

#include "support/configuration_access.h"

namespace trelk {
namespace {

TEST(Configuration, NotModifiableKeysReadableBeforeFile) {
  EXPECT_EQ(Configuration::instance->timerWorkers(false), 1);
  EXPECT_EQ(Configuration::instance->minimumPasswordLength(false), 6);
  EXPECT_EQ(Configuration::instance->magicHostName(false), "self");
  EXPECT_EQ(Configuration::instance->caBundleFile(false), "cacert.pem");
}

}  // namespace
}  // namespace trelk
