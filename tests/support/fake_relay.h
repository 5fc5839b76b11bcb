/*
 * Each asynchronous call parks its handler under one mutex and returns at once. The completing
 * calls and stop() take handlers out under that mutex and post them to the io service after
 * releasing it, so a handler may call back into the relay without deadlock. Taking a handler out
 * also means it is posted only once.
 */
#pragma once
// A relay connection driven by the test: its connect and its writes complete when the test says
// so, on the process-wide io service; it records what it was asked to write.
#include <cstdint>
#include <mutex>
#include <vector>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include "comm/framing/fallback_connection.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {

class FakeRelay : public FallbackConnection {
 public:
  // Turns a plain number into an error code that a test can hand to completeConnect() or
  // completeSend().
  static boost::system::error_code code(int n) {
    return trelkError(static_cast<TrelkErrc>(n));
  }

  void asyncConnect(Handler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is one slot: a second connect before the first completes replaces its handler, which
    // is then not called.
    connectHandler_ = std::move(handler);
  }
  void asyncSendPacket(const uint8_t* data, size_t length, Handler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes are copied, so the record does not depend on the caller's buffer after this call.
    writes_.emplace_back(data, data + length);
    sendHandlers_.push_back(std::move(handler));
  }
  // No data ever arrives: the buffer is ignored and the handler waits until stop() aborts it.
  void asyncRecvPacket(uint8_t*, size_t, RecvHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    recvHandler_ = std::move(handler);
  }
  // Like a real relay, stopping completes what is outstanding with operation aborted.
  bool stop() override {
    Handler connect;
    std::vector<Handler> sends;
    RecvHandler recv;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++stops_;
      // Swapping with empty locals clears the slots, so a second stop() posts nothing but still
      // adds to the count.
      connect.swap(connectHandler_);
      sends.swap(sendHandlers_);
      recv.swap(recvHandler_);
    }
    const boost::system::error_code aborted = boost::asio::error::operation_aborted;
    auto& io = TrelkIoServiceSingleton::instance();
    if (connect) boost::asio::post(io, [connect, aborted] { connect(aborted); });
    for (Handler& h : sends) boost::asio::post(io, [h, aborted] { h(aborted); });
    if (recv) boost::asio::post(io, [recv, aborted] { recv(aborted, 0); });
    return true;
  }
  bool close() override { return false; }
  bool isOpen() const override { return true; }
  // Only setClosed() changes this answer; stop() and close() leave it as it is.
  bool isClosed() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  bool isReliable() const override { return reliable; }
  bool isMicroTcpFallback() const override { return micro; }
  bool requiresKeepAlive() const override { return keepAlive; }
  TSI tsi() const override { return TSI(); }
  std::string name() const override { return "fake"; }
  Endpoint endpoint() const override { return Endpoint(); }
  Endpoint local() const override { return Endpoint(); }
  std::string stateString() const override { return ""; }
  ConnectionStats getConnectionStats() const override { return ConnectionStats(); }

  // Completes the connect (or the oldest outstanding write) from the process-wide io service.
  bool completeConnect(const boost::system::error_code& error) {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      h.swap(connectHandler_);
    }
    if (!h) return false;
    boost::asio::post(TrelkIoServiceSingleton::instance(), [h, error] { h(error); });
    return true;
  }
  // False means no write was waiting. With two writes outstanding, one call takes
  // outstandingSends() from 2 to 1, while writes() still holds both.
  bool completeSend(const boost::system::error_code& error) {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sendHandlers_.empty()) return false;
      h = std::move(sendHandlers_.front());
      sendHandlers_.erase(sendHandlers_.begin());
    }
    boost::asio::post(TrelkIoServiceSingleton::instance(), [h, error] { h(error); });
    return true;
  }
  // True only while a connect waits: it turns false again after completeConnect() or stop().
  bool connectStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(connectHandler_);
  }
  size_t outstandingSends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendHandlers_.size();
  }
  std::vector<std::vector<uint8_t>> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  int stops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  void setClosed() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }

  // These flags are read without the mutex, so set them before other threads use the relay.
  bool reliable = false;
  bool micro = false;
  bool keepAlive = true;

 private:
  mutable std::mutex mutex_;
  Handler connectHandler_;
  std::vector<Handler> sendHandlers_;
  RecvHandler recvHandler_;
  std::vector<std::vector<uint8_t>> writes_;
  int stops_ = 0;
  bool closed_ = false;
};

}  // namespace test
}  // namespace trelk
