#pragma once
// The sends of one websocket connection, held back while the library's outgoing buffer is full.
// The library queues every message it is given without bound and reports nothing when the bytes
// leave, so a peer that stops reading would grow it forever. Each message is handed to the
// library on its loop thread (the only thread that touches the buffered amount); its send
// completes at once while the buffered amount is at most kWebsocketMaxUnsentBytes, otherwise
// once it has fallen back to that bound. A sender that waits for its completions (the relay
// carrier keeps one write in flight) is so held back by its own bounded queue. A sender that does
// not wait is refused instead: while the bytes of sends not yet completed exceed
// kWebsocketMaxUnsentBytes, a new send fails at once with would_block and nothing is queued.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/system/error_code.hpp>

namespace trelk {

// Bytes the library may hold unsent for one connection before sends wait and pongs are dropped.
constexpr size_t kWebsocketMaxUnsentBytes = 1024u * 1024u;

// The error of a send on a connection that is gone or closed, as the library reports it.
boost::system::error_code websocketBadConnection();

class WebsocketSendGate : public std::enable_shared_from_this<WebsocketSendGate> {
 public:
  using Callback = boost::function<void(const boost::system::error_code&)>;
  // Hands one message to the library and returns its error; runs on the loop thread.
  using Queue = std::function<boost::system::error_code()>;
  // The library's unsent bytes of the connection; read on the loop thread only.
  using Buffered = std::function<size_t()>;

  // `loop` runs the library's handlers (one thread); completions are posted to `pool`.
  static std::shared_ptr<WebsocketSendGate> create(boost::asio::io_service& loop, boost::asio::io_service& pool,
                                                   Buffered buffered);
  struct Key {
   private:
    Key() {}
    friend class WebsocketSendGate;
  };
  WebsocketSendGate(Key, boost::asio::io_service& loop, boost::asio::io_service& pool, Buffered buffered);

  // Runs `queue` (a message of `bytes` bytes) on the loop thread in call order; the callback hears
  // once, on the pool: the library's error, success (at once or once the buffer has drained), or
  // the close error. Refused with would_block, `queue` never run, when other sends not yet
  // completed hold `bytes` past kWebsocketMaxUnsentBytes; a send with none before it is taken.
  void send(size_t bytes, Queue queue, Callback callback);
  // send() of a copy of the bytes through `owner`'s send to `hdl`; a manager gone by then fails
  // it as a bad connection.
  template <class Manager, class Handle>
  void sendThrough(const boost::shared_ptr<Manager>& owner, const Handle& hdl, const unsigned char* data,
                   size_t length, Callback callback) {
    const boost::weak_ptr<Manager> manager = owner;
    auto bytes = std::make_shared<std::string>(reinterpret_cast<const char*>(data), length);
    send(
        length,
        [manager, hdl, bytes] {
          boost::system::error_code ec = websocketBadConnection();
          if (const auto m = manager.lock())
            m->send(hdl, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), ec);
          return ec;
        },
        std::move(callback));
  }
  // On the loop thread: true while the buffered amount is within the bound, so that a control
  // frame (a pong) may be queued.
  bool roomForControl() const;
  // On the loop thread, for the library's ping handler: true when a pong may be queued; the first
  // refusal writes one error line naming `owner`.
  bool answerPing(const char* owner);
  // Fails every send not yet completed with `error`, and every later one. Any thread.
  void close(const boost::system::error_code& error);

 private:
  // A send not yet completed and its size.
  struct Pending {
    Callback callback;
    size_t bytes;
  };

  void queued(const Queue& queue);
  void armPoll();
  void poll();
  // Posts each callback with `error`; the caller has taken them out under mutex_.
  void complete(std::deque<Pending>& sends, const boost::system::error_code& error);
  // Under mutex_: the bytes of the sends leave the count of those not yet completed.
  void release(const std::deque<Pending>& sends);

  boost::asio::io_service& loop_;
  boost::asio::io_service& pool_;
  const Buffered buffered_;
  std::mutex mutex_;
  bool closed_ = false;
  boost::system::error_code closeError_;
  std::deque<Pending> waiting_;  // posted to the loop, not yet handed to the library
  std::deque<Pending> held_;     // handed to the library behind a full buffer
  size_t pendingBytes_ = 0;      // of waiting_ and held_
  bool polling_ = false;          // loop thread only
  std::atomic<bool> pongsDropped_{false};
};

}  // namespace trelk
