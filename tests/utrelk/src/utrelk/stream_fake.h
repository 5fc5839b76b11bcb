#pragma once
// The engine tests' view of the fake platform: the fake itself, faults it notices failing the
// running test, and the fixture most engine tests share.
#include <gtest/gtest.h>

#include "support/stream_fake/stream_fake.h"

namespace trelk::test {

inline const bool kFakeFaultsFailTests =
    (setFaultHandler([](const std::string& what) { ADD_FAILURE() << "stream fake: " << what; }), true);

// Resets the fake around each test; releases `block_` at the end and checks that no send
// segment is left allocated.
class StreamEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { fakePlatform().reset(); }
  void TearDown() override {
    utrelk_stream_release(&block_);
    EXPECT_EQ(fakePlatform().liveSegments, 0);
    fakePlatform().reset();
  }
  trelk_stream_s block_{};
};

}  // namespace trelk::test
