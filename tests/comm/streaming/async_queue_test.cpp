#include "comm/streaming/async_queue.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

namespace trelk {
namespace {

// One completion as a handler saw it.
struct Done {
  int handler;
  int code;
  std::string item;
};

// A queue on an io service that only the test runs, so "posted, not yet run" is visible.
struct Rig {
  boost::asio::io_service io;
  AsyncQueue<std::string> queue{io};
  std::vector<Done> done;

  void pop(int id) {
    queue.asyncPop([this, id](const boost::system::error_code& e, const std::string& item) {
      done.push_back(Done{id, e.value(), item});
      EXPECT_EQ(&e.category(), &TrelkErrorCategoryContainer::category());
    });
  }
  void push(const std::string& s) { queue.push(s); }
  size_t run() {
    io.restart();
    return io.poll();
  }
};

struct Case {
  const char* name;
  std::function<void(Rig&)> steps;
  std::vector<Done> expected;
};

TEST(AsyncQueue, PairsInArrivalOrderAndStopsOnClose) {
  const std::vector<Case> cases = {
      {"item waits for a handler", [](Rig& r) { r.push("a"); r.pop(1); }, {{1, 0, "a"}}},
      {"handler waits for an item", [](Rig& r) { r.pop(1); r.push("a"); }, {{1, 0, "a"}}},
      {"oldest with oldest",
       [](Rig& r) {
         r.pop(1);
         r.pop(2);
         r.push("a");
         r.push("b");
       },
       {{1, 0, "a"}, {2, 0, "b"}}},
      {"close stops three waiting handlers in order, with empty items",
       [](Rig& r) {
         r.pop(1);
         r.pop(2);
         r.pop(3);
         r.queue.close();
       },
       {{1, 2, ""}, {2, 2, ""}, {3, 2, ""}}},
      {"close drops waiting items, posts nothing",
       [](Rig& r) {
         r.push("a");
         r.push("b");
         r.queue.close();
         r.pop(1);
       },
       {{1, 2, ""}}},
      {"pop after close is stopped at once, push after close changes nothing",
       [](Rig& r) {
         r.queue.close();
         r.push("a");
         r.pop(1);
         r.pop(2);
       },
       {{1, 2, ""}, {2, 2, ""}}},
      {"second close does nothing",
       [](Rig& r) {
         r.pop(1);
         r.queue.close();
         r.queue.close();
       },
       {{1, 2, ""}}},
      {"clear drops items, handlers stay",
       [](Rig& r) {
         r.push("a");
         r.queue.clear();
         r.pop(1);
         r.push("b");
       },
       {{1, 0, "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.steps(rig);
    // Nothing completes inside push, asyncPop or close: only the io service runs handlers.
    EXPECT_TRUE(rig.done.empty());
    rig.run();
    ASSERT_EQ(rig.done.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(rig.done[i].handler, c.expected[i].handler) << i;
      EXPECT_EQ(rig.done[i].code, c.expected[i].code) << i;
      EXPECT_EQ(rig.done[i].item, c.expected[i].item) << i;
    }
  }
}

TEST(AsyncQueue, TupleOfPointersStopsWithTwoEmptyPointers) {
  boost::asio::io_service io;
  AsyncQueue<std::tuple<std::shared_ptr<int>, std::shared_ptr<std::string>>> queue(io);
  bool empty = false;
  int code = -1;
  queue.asyncPop([&](const boost::system::error_code& e, const auto& item) {
    code = e.value();
    empty = !std::get<0>(item) && !std::get<1>(item);
  });
  queue.close();
  io.poll();
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(empty);
}

TEST(AsyncQueue, DestroyingAnOpenQueueCallsNoWaitingHandler) {
  boost::asio::io_service io;
  int calls = 0;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    AsyncQueue<std::string> queue(io);
    queue.asyncPop([&calls, alive](const boost::system::error_code&, const std::string&) { ++calls; });
    queue.asyncPop([&calls](const boost::system::error_code&, const std::string&) { ++calls; });
    alive.reset();
    EXPECT_FALSE(watch.expired());
  }
  io.poll();
  EXPECT_EQ(calls, 0);
  // The waiting handlers were destroyed with the queue, their captures with them.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace trelk
