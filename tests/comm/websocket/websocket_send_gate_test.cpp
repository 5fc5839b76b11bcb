// Covers comm/websocket/websocket_send_gate.cpp: how far a sender that does not wait for its
// completions gets against a peer that reads nothing, and that a waiting sender is never refused.
// The loop and the pool are io_services the test runs itself; the library is a byte counter that
// never drains.
#include "comm/websocket/websocket_send_gate.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/io_service.hpp>

namespace trelk {
namespace {

constexpr size_t kMessage = 64 * 1024;

class WebsocketSendGateTest : public ::testing::Test {
 protected:
  // One send of kMessage bytes (or `bytes`) whose report lands in `reports`.
  void send(size_t bytes = kMessage) {
    const size_t index = reports.size();
    reports.emplace_back();
    heard.push_back(false);
    gate->send(
        bytes,
        [this, bytes] {
          library += bytes;
          return boost::system::error_code();
        },
        [this, index](const boost::system::error_code& ec) {
          reports[index] = ec;
          heard[index] = true;
        });
  }
  // Runs what the loop and the pool have ready, until neither has anything left.
  void settle() {
    for (int round = 0; round < 1000; ++round) {
      loop.restart();
      pool.restart();
      if (loop.poll() + pool.poll() == 0) return;
    }
    ADD_FAILURE() << "the loop and the pool did not settle";
  }
  size_t count(const boost::system::error_code& ec) const {
    size_t n = 0;
    for (size_t i = 0; i < reports.size(); ++i) n += heard[i] && reports[i] == ec;
    return n;
  }

  boost::asio::io_service loop;
  boost::asio::io_service pool;
  size_t library = 0;  // bytes the library holds unsent: the peer reads nothing
  std::shared_ptr<WebsocketSendGate> gate = WebsocketSendGate::create(loop, pool, [this] { return library; });
  std::vector<boost::system::error_code> reports;
  std::vector<bool> heard;
};

TEST_F(WebsocketSendGateTest, ASenderThatDoesNotWaitIsRefusedPastTheBoundAndTheLibraryStopsGrowing) {
  // 64 MB offered, the loop running between the sends, and nothing waits for a report.
  for (int i = 0; i < 1024; ++i) {
    send();
    settle();
  }
  // The library took what fits below the bound plus one bound of held sends, nothing more.
  EXPECT_LE(library, 2 * kWebsocketMaxUnsentBytes + kMessage);
  EXPECT_GE(library, kWebsocketMaxUnsentBytes);
  const size_t refused = count(boost::asio::error::would_block);
  const size_t completed = count(boost::system::error_code());
  EXPECT_EQ(refused * kMessage + library, 1024 * kMessage);
  // Sends within the buffer completed; those behind it are held, unreported.
  EXPECT_EQ(completed * kMessage, kWebsocketMaxUnsentBytes);
  const size_t held = reports.size() - refused - completed;
  EXPECT_EQ(held * kMessage, library - kWebsocketMaxUnsentBytes);
  EXPECT_GT(held, 0u);
  // Still full: the next send is refused at once too.
  send();
  settle();
  EXPECT_TRUE(heard.back());
  EXPECT_EQ(reports.back(), boost::asio::error::would_block);

  // The close fails the held sends with its error, and every later one.
  gate->close(websocketBadConnection());
  settle();
  EXPECT_EQ(count(websocketBadConnection()), held);
  send();
  settle();
  EXPECT_EQ(reports.back(), websocketBadConnection());
}

TEST_F(WebsocketSendGateTest, ALoneSendIsHeldNotRefusedAndOnceTheBufferDrainsTheNextIsTaken) {
  // A library already past the bound: a send with none before it is taken and held, whatever
  // its size.
  library = kWebsocketMaxUnsentBytes + 1;
  send(4 * kWebsocketMaxUnsentBytes);
  settle();
  EXPECT_FALSE(heard[0]);
  EXPECT_EQ(library, 5 * kWebsocketMaxUnsentBytes + 1);
  // Another one behind it is refused, not queued.
  send(1);
  settle();
  EXPECT_EQ(reports[1], boost::asio::error::would_block);
  EXPECT_EQ(library, 5 * kWebsocketMaxUnsentBytes + 1);
  // The peer reads: the gate's next look completes the held send.
  library = 0;
  for (int i = 0; i < 100 && !heard[0]; ++i) {
    loop.restart();
    (void)loop.run_one_for(std::chrono::seconds(1));
    settle();
  }
  ASSERT_TRUE(heard[0]);
  EXPECT_EQ(reports[0], boost::system::error_code());
  // A sender that waited for that report is taken again.
  send();
  settle();
  EXPECT_TRUE(heard[2]);
  EXPECT_EQ(reports[2], boost::system::error_code());
  EXPECT_EQ(library, kMessage);
}

}  // namespace
}  // namespace trelk
