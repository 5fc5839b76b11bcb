// comm/streaming/streamc.cpp on its framing's executor: read, write and close callbacks run there,
// and never inside the call that started them, also when that call is made on the executor with
// data, credit or the close already there.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/stream_rig.h"

namespace trelk {
namespace {

using test::Result;
using test::waitUntil;

// Set on the thread that is inside a stream call the test made.
thread_local bool tInsideCall = false;

struct InsideCall {
  InsideCall() { tInsideCall = true; }
  ~InsideCall() { tInsideCall = false; }
};

// Where one callback ran.
struct Seen {
  bool insideCall = false;
  bool onExecutor = false;
  boost::system::error_code error;
  size_t count = 0;
};

class StreamCallbackRule : public test::StreamRig {
 protected:
  // Runs `start` on the executor of `framing` inside an InsideCall, and waits for it.
  void startOnExecutor(const std::shared_ptr<test::MemoryFraming>& framing, std::function<void()> start) {
    Result<bool> ran;
    boost::asio::post(framing->executor(), [&] {
      {
        const InsideCall inside;
        start();
      }
      ran.set(true);
    });
    ASSERT_TRUE(ran.wait());
  }
  // A handler that records where it ran.
  std::function<void(const boost::system::error_code&, size_t)> recordIo(Result<Seen>& into,
                                                                         const SerialExecutor& executor) {
    return [&into, executor](const boost::system::error_code& e, size_t n) {
      into.set(Seen{tInsideCall, executor.running_in_this_thread(), e, n});
    };
  }
};

TEST_F(StreamCallbackRule, CallbacksRunOnTheExecutorAndNeverInsideTheirCall) {
  auto pair = openPair(test::defaultStreamConfig());
  std::shared_ptr<StreamingInterface> local = pair.first;
  std::shared_ptr<StreamC> peer = pair.second;
  ASSERT_TRUE(local && peer);
  const std::vector<uint8_t> bytes = test::patternBytes(4000, 3);

  struct Case {
    std::string name;
    // Starts one request on the executor of `a_` (local) or `b_` (peer) with the given handler.
    std::function<void(std::function<void(const boost::system::error_code&, size_t)>)> start;
    bool onPeer;
    bool expectError;
  };
  std::vector<uint8_t> readBuffer(bytes.size());
  size_t seenRead = 0;
  const std::vector<Case> cases = {
      {"write with credit there",
       [&](auto h) { local->asyncWriteSome(bytes.data(), bytes.size(), std::move(h)); }, false, false},
      {"write of nothing",
       [&](auto h) { local->asyncWriteSome(bytes.data(), 0, std::move(h)); }, false, false},
      {"write of all with credit there",
       [&](auto h) { local->asyncWriteAll(bytes.data(), 100, std::move(h)); }, false, false},
      {"read with data waiting",
       [&](auto h) { peer->asyncReadSome(readBuffer.data(), readBuffer.size(), std::move(h)); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onPeer) {
      // The data of the writes above is there before the read starts.
      ASSERT_TRUE(waitUntil([&] { return peer->available(); }, 5000));
    }
    Result<Seen> seen;
    const std::shared_ptr<test::MemoryFraming>& framing = c.onPeer ? b_ : a_;
    startOnExecutor(framing, [&] { c.start(recordIo(seen, framing->executor())); });
    ASSERT_TRUE(seen.wait());
    EXPECT_FALSE(seen.get().insideCall);
    EXPECT_TRUE(seen.get().onExecutor);
    EXPECT_EQ(static_cast<bool>(seen.get().error), c.expectError) << seen.get().error.message();
    EXPECT_EQ(seen.count(), 1u);
    if (c.onPeer) seenRead += seen.get().count;
  }

  // What is left of the writes is read, so that the closes below find nothing unacknowledged.
  size_t read = seenRead;
  ASSERT_TRUE(waitUntil(
      [&] {
        size_t n = 0;
        if (peer->recv(readBuffer.data(), readBuffer.size(), n) == Framing::SUCCESS) read += n;
        return read == bytes.size() + 100;
      },
      5000));

  // A read replaced by a second one completes aborted, outside the call that replaced it.
  Result<Seen> first, second;
  startOnExecutor(a_, [&] {
    local->asyncReadSome(readBuffer.data(), readBuffer.size(), recordIo(first, a_->executor()));
    local->asyncReadSome(readBuffer.data(), readBuffer.size(), recordIo(second, a_->executor()));
  });
  ASSERT_TRUE(first.wait());
  EXPECT_FALSE(first.get().insideCall);
  EXPECT_TRUE(first.get().onExecutor);
  EXPECT_EQ(first.get().error, boost::asio::error::operation_aborted);

  // Closes: the peer's orderly close ends the waiting read; a close on a closed stream completes
  // at once in the engine's eyes, and still outside its call.
  Result<Seen> closed, closedAgain;
  startOnExecutor(a_, [&] {
    local->asyncClose([&closed, this](const boost::system::error_code& e) {
      closed.set(Seen{tInsideCall, a_->executor().running_in_this_thread(), e, 0});
    });
  });
  (void)peer->close();
  // The waiting read ends with the peer's close.
  ASSERT_TRUE(second.wait());
  EXPECT_FALSE(second.get().insideCall);
  EXPECT_TRUE(second.get().onExecutor);
  ASSERT_TRUE(closed.wait());
  EXPECT_FALSE(closed.get().insideCall);
  EXPECT_TRUE(closed.get().onExecutor);
  ASSERT_TRUE(waitUntil([&] { return local->isClosed(); }, 5000));
  startOnExecutor(a_, [&] {
    local->asyncClose([&closedAgain, this](const boost::system::error_code& e) {
      closedAgain.set(Seen{tInsideCall, a_->executor().running_in_this_thread(), e, 0});
    });
  });
  ASSERT_TRUE(closedAgain.wait());
  EXPECT_FALSE(closedAgain.get().insideCall);
  EXPECT_TRUE(closedAgain.get().onExecutor);
}

}  // namespace
}  // namespace trelk
