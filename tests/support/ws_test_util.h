#pragma once
// Bounded waits on websocket connections for the websocket tests.
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "support/free_port.h"
#include "util/websocket_connection.h"

namespace trelk {
namespace test {

struct RecvResult {
  bool done = false;
  boost::system::error_code ec;
  std::string bytes;
};

// A receive started now; get() waits for it at most `ms`.
class PendingRecv {
 public:
  PendingRecv(WebsocketConnection& connection, size_t size)
      : buffer_(std::make_shared<std::vector<unsigned char>>(size)), promise_(std::make_shared<std::promise<RecvResult>>()) {
    future_ = promise_->get_future();
    auto buffer = buffer_;
    auto promise = promise_;
    connection.asyncRecvPacket(buffer->data(), size, [buffer, promise](const boost::system::error_code& ec, size_t n) {
      RecvResult r;
      r.done = true;
      r.ec = ec;
      r.bytes.assign(reinterpret_cast<const char*>(buffer->data()), n);
      promise->set_value(r);
    });
  }
  RecvResult get(int ms = 10000) {
    if (future_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return RecvResult();
    return future_.get();
  }
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::shared_ptr<std::vector<unsigned char>> buffer_;
  std::shared_ptr<std::promise<RecvResult>> promise_;
  std::future<RecvResult> future_;
};

inline RecvResult recvOne(WebsocketConnection& connection, size_t size, int ms = 10000) {
  return PendingRecv(connection, size).get(ms);
}

// The send's reported error; `timedOut` set when no report came within the wait.
inline boost::system::error_code sendOne(WebsocketConnection& connection, const std::string& bytes, bool* timedOut = nullptr) {
  auto promise = std::make_shared<std::promise<boost::system::error_code>>();
  auto future = promise->get_future();
  connection.asyncSendPacket(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             [promise](const boost::system::error_code& ec) { promise->set_value(ec); });
  const bool ok = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (timedOut) *timedOut = !ok;
  return ok ? future.get() : boost::system::error_code();
}

// Packets sent one after another, each once the last has completed, until one has not completed
// within `ms` (held) or `limit` bytes have gone.
struct SendRun {
  size_t completed = 0;  // bytes whose sends completed
  bool held = false;
  std::future<boost::system::error_code> heldSend;  // the held send's report
};

inline SendRun sendUntilHeld(WebsocketConnection& connection, size_t size, size_t limit, int ms) {
  SendRun run;
  const std::string bytes(size, 'x');
  while (run.completed < limit) {
    auto promise = std::make_shared<std::promise<boost::system::error_code>>();
    auto future = promise->get_future();
    connection.asyncSendPacket(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               [promise](const boost::system::error_code& ec) { promise->set_value(ec); });
    if (future.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
      run.held = true;
      run.heldSend = std::move(future);
      return run;
    }
    if (future.get()) return run;
    run.completed += size;
  }
  return run;
}

}  // namespace test
}  // namespace trelk
