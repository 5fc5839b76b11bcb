// Covers util/state_door.h.
#include "util/state_door.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace {

enum class S { MADE, OPENING, OPEN, CLOSED };

bool table(S from, S to) {
  if (from == S::CLOSED) return false;
  return to == S::CLOSED || (from == S::MADE && to == S::OPENING) || (from == S::OPENING && to == S::OPEN);
}

TEST(StateDoorTest, EnterFollowsTheTableFromTheStateFound) {
  StateDoor<S> door(S::MADE, &table);
  EXPECT_FALSE(door.enter(S::OPEN)) << "not from MADE";
  EXPECT_TRUE(door.is(S::MADE));
  const auto opening = door.enter(S::OPENING);
  EXPECT_TRUE(opening);
  EXPECT_EQ(S::MADE, opening.from);
  EXPECT_EQ(S::OPENING, opening.to);
  EXPECT_TRUE(door.enter(S::OPEN));
  EXPECT_EQ(S::OPEN, door.get());
}

TEST(StateDoorTest, TheFinalStateIsNeverLeftAndOnlyOneCallerClosesIt) {
  StateDoor<S> door(S::OPENING, &table);
  const auto closed = door.enter(S::CLOSED);
  EXPECT_TRUE(closed);
  EXPECT_EQ(S::OPENING, closed.from);
  const auto again = door.enter(S::CLOSED);
  EXPECT_FALSE(again);
  EXPECT_EQ(S::CLOSED, again.from);
  // A completion that was on its way when the close came.
  const auto late = door.move(S::OPENING, S::OPEN);
  EXPECT_FALSE(late);
  EXPECT_EQ(S::CLOSED, late.from);
  EXPECT_TRUE(door.is(S::CLOSED));
}

TEST(StateDoorTest, MoveChangesOnlyFromTheNamedState) {
  StateDoor<S> door(S::MADE, &table);
  EXPECT_FALSE(door.move(S::OPENING, S::OPEN));
  EXPECT_TRUE(door.is(S::MADE));
  EXPECT_FALSE(door.move(S::MADE, S::OPEN)) << "the table refuses it";
  EXPECT_TRUE(door.move(S::MADE, S::OPENING));
}

TEST(StateDoorTest, RacingOpenersAndClosersEndClosedWithOneWinnerEach) {
  for (int round = 0; round < 50; ++round) {
    StateDoor<S> door(S::OPENING, &table);
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (door.move(S::OPENING, S::OPEN)) ++opened;
      });
      threads.emplace_back([&] {
        if (door.enter(S::CLOSED)) ++closed;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(door.is(S::CLOSED));
    EXPECT_EQ(1, closed.load());
    EXPECT_LE(opened.load(), 1);
  }
}

}  // namespace
}  // namespace trelk
