#pragma once
// The stream manager of one framing. Tags 0x1000 to 0x1FFF are handed out to the streams this
// side opens; received stream packets are handled one at a time, in arrival order, on the
// connection's serial executor: given to the stream of their tag, or answered with a reset when
// no stream holds the tag. The tag map refers to its streams weakly.
//
// Lock order: the manager's mutex is never held while a stream's mutex is taken.
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

#include "comm/framing/connection_settings.h"
#include "comm/framing/framing_stream_manager.h"

namespace trelk {

class PayloadWindow;
class StreamC;

namespace test {
class StreamCAccess;
}

class FramingStreamManagerC : public FramingStreamManager,
                              public std::enable_shared_from_this<FramingStreamManagerC> {
 public:
  static constexpr uint16_t kFirstTag = 0x1000;
  static constexpr uint16_t kTagCount = 0x1000;

  // The name and role are ignored; the streams it makes get `settings` and `clock`. It and its
  // streams run on `executor`, the framing's.
  static std::shared_ptr<FramingStreamManagerC> create(const std::string& name, bool clientRole,
                                                       ConnectionSettingsSource settings,
                                                       std::shared_ptr<Clock> clock,
                                                       const SerialExecutor& executor);
  ~FramingStreamManagerC() override;
  FramingStreamManagerC(const FramingStreamManagerC&) = delete;
  FramingStreamManagerC& operator=(const FramingStreamManagerC&) = delete;

  void stop() override;
  bool reserve(uint16_t& tag, std::shared_ptr<Framing> framing, uint16_t hint) override;
  void release(uint16_t tag) override;
  void addStream(std::shared_ptr<StreamingInterface> stream) override;
  void removeStream(uint16_t tag) override;
  bool listen(std::shared_ptr<Framing> framing, std::shared_ptr<FramingStreamConfig> config) override;
  void stopListen() override;
  void framingClosed() override;
  std::shared_ptr<StreamingInterface> accept(int milliseconds) override;
  // Posted to the executor: routed there, never inside the caller's call.
  void put(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) override;
  // Routed at once: the caller runs on the executor.
  void deliver(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) override;
  std::shared_ptr<StreamingInterface> open(std::shared_ptr<Framing> framing,
                                           std::shared_ptr<FramingStreamConfig> config,
                                           unsigned int milliseconds) override;
  std::shared_ptr<StreamingInterface> openAsync(std::shared_ptr<Framing> framing,
                                                std::shared_ptr<FramingStreamConfig> config,
                                                unsigned int milliseconds) override;

 private:
  friend class test::StreamCAccess;

  FramingStreamManagerC(ConnectionSettingsSource settings, std::shared_ptr<Clock> clock,
                        const SerialExecutor& executor);
  // Hands one packet to its stream, or answers it with a reset when none has its tag.
  void route(const std::shared_ptr<Framing>& framing, const std::shared_ptr<Packet>& packet);
  void asyncCloseStream(const std::weak_ptr<StreamC>& stream);
  // With the mutex held.
  void buildAndSendResetPacket(const std::shared_ptr<Framing>& framing, uint16_t tag,
                               const std::shared_ptr<PayloadWindow>& window);
  // False when every tag is held by a stream.
  [[nodiscard]] bool nextFreeTag(uint16_t& tag);

  bool listening_ = false;
  // Weak: the framing owns this manager.
  std::weak_ptr<Framing> listeningFraming_;
  std::shared_ptr<FramingStreamConfig> listeningConfig_;
  const ConnectionSettingsSource settings_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  const SerialExecutor executor_;
  std::map<uint16_t, std::weak_ptr<StreamC>> streams_;
  // Set by stop: what is put or delivered later is dropped.
  std::atomic<bool> stopped_{false};
  uint16_t tagCounter_ = kFirstTag;
};

}  // namespace trelk
