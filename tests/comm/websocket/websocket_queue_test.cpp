#include "comm/websocket/websocket_queue.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace test {
namespace {

class WebsocketQueueTest : public ::testing::Test {
 protected:
  WebsocketQueue<std::string>::Handler recorder() {
    return [this](const boost::system::error_code& ec, const std::string& item) { got.emplace_back(ec.value(), item); };
  }
  boost::asio::io_service io;  // run by hand: nothing completes inside a call
  WebsocketQueue<std::string> queue{io};
  std::vector<std::pair<int, std::string>> got;
};

TEST_F(WebsocketQueueTest, PairsInArrivalOrderAndOnlyOnTheIoService) {
  queue.push("a");
  queue.asyncPop(recorder());
  queue.asyncPop(recorder());
  queue.asyncPop(recorder());
  queue.push("b");
  EXPECT_TRUE(got.empty());
  io.poll();
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{0, "a"}, {0, "b"}}));
  queue.close();
  io.restart();
  io.poll();
  EXPECT_EQ(got.back(), std::make_pair(2, std::string()));
  queue.push("late");
  queue.asyncPop(recorder());
  io.restart();
  io.poll();
  EXPECT_EQ(got.back(), std::make_pair(2, std::string()));
  EXPECT_EQ(got.size(), 4u);
}

TEST_F(WebsocketQueueTest, WeightLimitRefusesWhatWouldPassItAndFreesOnPop) {
  struct Case {
    size_t waiting, weight, limit;
    bool accepted;
  };
  for (const Case c : {Case{0, 10, 10, true}, Case{0, 11, 10, false}, Case{5, 5, 10, true}, Case{6, 5, 10, false},
                       Case{0, 0, 0, true}, Case{1, static_cast<size_t>(-1), static_cast<size_t>(-1), false}}) {
    WebsocketQueue<std::string> q(io);
    if (c.waiting) {
      ASSERT_TRUE(q.pushWithin("w", c.waiting, c.limit));
    }
    EXPECT_EQ(q.pushWithin("x", c.weight, c.limit), c.accepted) << c.waiting << " " << c.weight << " " << c.limit;
    EXPECT_EQ(q.waitingWeight(), c.waiting + (c.accepted ? c.weight : 0));
  }
  ASSERT_TRUE(queue.pushWithin("one", 8, 10));
  EXPECT_FALSE(queue.pushWithin("two", 8, 10));
  queue.asyncPop(recorder());
  EXPECT_EQ(queue.waitingWeight(), 0u);
  EXPECT_TRUE(queue.pushWithin("two", 8, 10));
}

TEST_F(WebsocketQueueTest, CloseFailsWaitingHandlersInOrderAndDropsItems) {
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    queue.asyncPop([&order, i](const boost::system::error_code& ec, const std::string& item) {
      EXPECT_EQ(ec.value(), 2);
      EXPECT_TRUE(item.empty());
      order.push_back(i);
    });
  queue.close();
  queue.close();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  WebsocketQueue<std::string> withItems(io);
  ASSERT_TRUE(withItems.pushWithin("kept", 4, 100));
  withItems.close();
  EXPECT_EQ(withItems.waitingWeight(), 0u);
}

TEST_F(WebsocketQueueTest, DestroyingAnOpenQueueCallsNoHandler) {
  {
    WebsocketQueue<std::string> q(io);
    q.asyncPop(recorder());
  }
  io.poll();
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace test
}  // namespace trelk
