#pragma once
// The manager of the streams over one framing: it hands out stream tags, routes received stream
// packets to their streams, answers packets for unknown tags with a reset, and force-closes its
// streams when the framing closes. Made on the framing's first getStreamManager.
#include <cstdint>
#include <memory>
#include <string>

#include "comm/framing/connection_settings.h"
#include "util/clock.h"

namespace trelk {

class Framing;
class Packet;
class StreamingInterface;
struct FramingStreamConfig;

class FramingStreamManager {
 public:
  virtual ~FramingStreamManager() = default;
  // The framing is being destroyed: received packets are no longer handled.
  virtual void stop() = 0;
  // Tags are handed out by open only: false, nothing changes.
  virtual bool reserve(uint16_t& tag, std::shared_ptr<Framing> framing, uint16_t hint) = 0;
  virtual void release(uint16_t tag) = 0;
  // Called by a stream on its creation and destruction.
  virtual void addStream(std::shared_ptr<StreamingInterface> stream) = 0;
  virtual void removeStream(uint16_t tag) = 0;
  // Recorded only: this side never accepts streams that the device opens.
  virtual bool listen(std::shared_ptr<Framing> framing, std::shared_ptr<FramingStreamConfig> config) = 0;
  virtual void stopListen() = 0;
  // The framing has closed: every stream is force-closed.
  virtual void framingClosed() = 0;
  // Always empty.
  virtual std::shared_ptr<StreamingInterface> accept(int milliseconds) = 0;
  // One received packet whose tag is a stream tag (tag & 0xF000 == 0x1000), from any thread: it
  // reaches its stream on the framing's executor. The framing pointer is one of its owners' (a
  // packet framing closes when the last of those goes).
  virtual void put(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) = 0;
  // The same from a receive completion on the framing's executor that holds none of the framing's
  // locks and is not inside one of its sends: the packet reaches its stream by a direct call,
  // which may send at once.
  virtual void deliver(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) {
    put(std::move(framing), std::move(packet));
  }
  // Opens a stream on `framing` (the one owning this manager) and waits until it is open; empty
  // on failure or time-out.
  virtual std::shared_ptr<StreamingInterface> open(std::shared_ptr<Framing> framing,
                                                   std::shared_ptr<FramingStreamConfig> config,
                                                   unsigned int milliseconds) = 0;
  // Opens a stream without waiting; empty when no stream could be made.
  virtual std::shared_ptr<StreamingInterface> openAsync(std::shared_ptr<Framing> framing,
                                                        std::shared_ptr<FramingStreamConfig> config,
                                                        unsigned int milliseconds) = 0;
};

// Defined beside the manager it makes, in comm/streaming/.
struct FramingStreamManagerCFactory {
  // The framing passes its own name and client-role flag (both ignored), its clock and its
  // settings, which the manager hands to every stream it makes, and its serial executor, on
  // which the manager and its streams run.
  static std::shared_ptr<FramingStreamManager> create(const std::string& name, bool clientRole,
                                                      std::shared_ptr<Clock> clock,
                                                      ConnectionSettingsSource settings,
                                                      const SerialExecutor& executor);
};

}  // namespace trelk
