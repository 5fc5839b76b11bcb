#pragma once
// A relay connection that hands everything to a real one and keeps a copy of each packet it was
// asked to write, so that a test can open what a framing sent over a real relay.
#include <cstdint>
#include <mutex>
#include <vector>
#include <boost/make_shared.hpp>

#include "comm/framing/fallback_connection.h"

namespace trelk {
namespace test {

class RecordingRelay : public FallbackConnection {
 public:
  explicit RecordingRelay(FallbackConnectionPtr inner) : inner_(std::move(inner)) {}

  void asyncConnect(Handler handler) override { inner_->asyncConnect(std::move(handler)); }
  void asyncSendPacket(const uint8_t* data, size_t length, Handler handler) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes_.emplace_back(data, data + length);
    }
    inner_->asyncSendPacket(data, length, std::move(handler));
  }
  void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) override {
    inner_->asyncRecvPacket(buffer, size, std::move(handler));
  }
  bool stop() override { return inner_->stop(); }
  bool close() override { return inner_->close(); }
  bool isOpen() const override { return inner_->isOpen(); }
  bool isClosed() const override { return inner_->isClosed(); }
  bool isReliable() const override { return inner_->isReliable(); }
  bool isMicroTcpFallback() const override { return inner_->isMicroTcpFallback(); }
  bool requiresKeepAlive() const override { return inner_->requiresKeepAlive(); }
  TSI tsi() const override { return inner_->tsi(); }
  std::string name() const override { return inner_->name(); }
  Endpoint endpoint() const override { return inner_->endpoint(); }
  Endpoint local() const override { return inner_->local(); }
  std::string stateString() const override { return inner_->stateString(); }
  ConnectionStats getConnectionStats() const override { return inner_->getConnectionStats(); }

  std::vector<std::vector<uint8_t>> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  FallbackConnectionPtr inner_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> writes_;
};

}  // namespace test
}  // namespace trelk
