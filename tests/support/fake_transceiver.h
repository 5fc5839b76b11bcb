/*
 * Parks one connect handler and one receive handler under a mutex until completeConnect, deliver
 * or trClose takes them out and posts them, so a stored handler runs at most once. Posted handlers
 * run only while something runs the io service. After the first trClose, sends are refused and new
 * receives abort.
 */
#pragma once
// A carrier driven by the test: its connect completes when the test says so, it records every
// packet it is handed and how often it was closed, and the test delivers received bytes. All
// completions are posted on the process-wide io service, as a real carrier's are.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "comm/framing/transceiver.h"
#include "comm/packet/packet.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {

class FakeTransceiver : public Transceiver, public std::enable_shared_from_this<FakeTransceiver> {
 public:
  FakeTransceiver(const std::string& name, FramingCodes::connect_t type, bool tagSupported)
      : Transceiver(name, tagSupported), type_(type) {}

  static std::shared_ptr<FakeTransceiver> create(FramingCodes::connect_t type, bool tagSupported = true) {
    return owned(std::make_shared<FakeTransceiver>("(fake)", type, tagSupported));
  }
  static boost::system::error_code failure() {
    return trelkError(TrelkErrc::kDeviceNotFound);
  }

  FramingCodes::connect_t connType() const override { return type_; }
  // Open from construction on, even before a connect completes; only trClose ends it.
  bool isOpenConn() const override { return !isClosedConn(); }
  bool isClosedConn() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_ > 0;
  }
  int keepAliveInterval() const override { return keepAliveIntervalMs; }
  int keepAliveTimeOut() const override { return keepAliveTimeOutMs; }
  bool isReliable() const override { return reliable; }
  int trSendPacket(std::shared_ptr<Packet> packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Being closed wins over sendResult, and a refused packet is not recorded: with sendResult 5
    // the caller gets 5 and sent() stays as it was.
    if (closes_ > 0) return 2;
    if (sendResult != 0) return sendResult;
    OBufferOwner* out = packet->getOBuffer();
    sent_.emplace_back(out->start(), out->start() + out->used());
    return 0;
  }
  // busy changes only this answer; a packet sent anyway is still recorded.
  FramingCodes::result_t canSendPacket() override { return busy ? FramingCodes::SEND_BUSY : FramingCodes::SUCCESS; }
  void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closes_ > 0) {
      // Posting never runs the handler inside this call, so a handler that calls back into the
      // carrier does not meet the mutex held here.
      post([handler] { handler(boost::asio::error::operation_aborted, 0); });
      return;
    }
    recvBuffer_ = buffer;
    recvSize_ = size;
    // There is one slot: a second receive before delivery replaces the first, whose handler then
    // never runs. The buffer must stay alive until deliver or trClose.
    recvHandler_ = std::move(handler);
  }
  void asyncConnect(ConnectHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connectHandler_ = std::move(handler);
  }
  void trClose() override {
    RecvHandler recv;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++closes_;
      // Taking the handler out also keeps a later deliver from writing into the old buffer. A
      // waiting connect handler stays, so completeConnect still works after a close.
      recv.swap(recvHandler_);
    }
    if (recv) post([recv] { recv(boost::asio::error::operation_aborted, 0); });
  }

  // Completes the connect; false when none is outstanding.
  bool completeConnect(const boost::system::error_code& error) {
    ConnectHandler h;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      h.swap(connectHandler_);
    }
    if (!h) return false;
    post([h, error] { h(error); });
    return true;
  }
  // False again once completeConnect has taken the handler.
  bool connectStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(connectHandler_);
  }
  // Hands bytes to the outstanding receive; false when none is outstanding.
  bool deliver(const std::vector<uint8_t>& bytes) {
    RecvHandler h;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!recvHandler_) return false;
      // Bytes beyond the receiver's buffer are dropped, not kept for the next receive: 10 bytes
      // into a buffer of 4 deliver 4.
      n = std::min(bytes.size(), recvSize_);
      std::memcpy(recvBuffer_, bytes.data(), n);
      h.swap(recvHandler_);
    }
    post([h, n] { h(boost::system::error_code(), n); });
    return true;
  }
  bool receiving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(recvHandler_);
  }
  std::vector<std::vector<uint8_t>> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

  // Set before the framing uses the carrier.
  int keepAliveIntervalMs = 0;
  int keepAliveTimeOutMs = 0;
  bool reliable = false;
  int sendResult = 0;
  bool busy = false;

 private:
  template <typename F>
  static void post(F f) {
    boost::asio::post(TrelkIoServiceSingleton::instance(), std::move(f));
  }

  const FramingCodes::connect_t type_;
  mutable std::mutex mutex_;
  ConnectHandler connectHandler_;
  RecvHandler recvHandler_;
  uint8_t* recvBuffer_ = nullptr;
  size_t recvSize_ = 0;
  std::vector<std::vector<uint8_t>> sent_;
  // Count and closed flag in one; it never goes back to 0.
  int closes_ = 0;
};

}  // namespace test
}  // namespace trelk
