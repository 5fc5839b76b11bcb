#include "util/trelk_event_loops.h"

#include <array>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace trelk {
namespace {

// The set is process-wide: each test starts and ends without one.
class EventLoops : public ::testing::Test {
 protected:
  void SetUp() override { TrelkIoServiceSingleton::cleanup(); }
  void TearDown() override { TrelkIoServiceSingleton::cleanup(); }

  static std::thread::id threadOf(boost::asio::io_context& io) {
    std::promise<std::thread::id> id;
    boost::asio::post(io, [&id] { id.set_value(std::this_thread::get_id()); });
    auto future = id.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }
};

TEST_F(EventLoops, PicksTheLoopsInTurnEachOnAThreadOfItsOwn) {
  boost::asio::io_context& first = TrelkEventLoops::pick(3);
  boost::asio::io_context& second = TrelkEventLoops::pick(3);
  boost::asio::io_context& third = TrelkEventLoops::pick(7);  // the set keeps its count
  EXPECT_EQ(TrelkEventLoops::size(), 3u);
  EXPECT_EQ(&TrelkEventLoops::pick(3), &first);
  const std::set<std::thread::id> threads{threadOf(first), threadOf(second), threadOf(third)};
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threadOf(first), threadOf(first));
}

TEST_F(EventLoops, TellTheirOwnThreadApart) {
  boost::asio::io_context& a = TrelkEventLoops::pick(2);
  boost::asio::io_context& b = TrelkEventLoops::pick(2);
  EXPECT_FALSE(TrelkEventLoops::onLoop(a));
  EXPECT_FALSE(TrelkEventLoops::onAnyLoop());
  std::promise<std::array<bool, 3>> seen;
  boost::asio::post(a, [&] { seen.set_value({TrelkEventLoops::onLoop(a), TrelkEventLoops::onLoop(b), TrelkEventLoops::onAnyLoop()}); });
  const std::array<bool, 3> got = seen.get_future().get();
  EXPECT_TRUE(got[0]);
  EXPECT_FALSE(got[1]);
  EXPECT_TRUE(got[2]);
}

TEST_F(EventLoops, CountBelowOneIsOnePerCore) {
  (void)TrelkEventLoops::pick(0);
  EXPECT_EQ(TrelkEventLoops::size(), TrelkEventLoops::defaultCount());
  EXPECT_GE(TrelkEventLoops::defaultCount(), 1u);
}

TEST_F(EventLoops, PoolCleanupEndsTheSetAndDrainWaitsForPostedWork) {
  boost::asio::io_context& loop = TrelkEventLoops::pick(2);
  bool ran = false;
  boost::asio::post(loop, [&ran] { ran = true; });
  ASSERT_TRUE(TrelkEventLoops::drain(5000));
  EXPECT_TRUE(ran);
  TrelkIoServiceSingleton::cleanup();
  EXPECT_EQ(TrelkEventLoops::size(), 0u);
  EXPECT_TRUE(TrelkEventLoops::drain(100));  // nothing to wait for
  (void)TrelkEventLoops::pick(4);
  EXPECT_EQ(TrelkEventLoops::size(), 4u);
}

}  // namespace
}  // namespace trelk
