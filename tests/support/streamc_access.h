#pragma once
// Test access to a stream's and a stream manager's insides. Its main use is the passive peer:
// this side never accepts streams, so a test plays the device by making a stream on the tag the
// other side will open, with its requested configuration, and starting its pulse without opening
// it; the engine's idle state then answers the SYN. Header-only, for the framing layer's tests.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "comm/framing/framing.h"
#include "comm/streaming/framing_stream_manager_c.h"
#include "comm/streaming/streamc.h"
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace trelk {
namespace test {

class StreamCAccess {
 public:
  static std::shared_ptr<StreamC> passive(const std::shared_ptr<Framing>& framing, uint16_t tag,
                                          const FramingStreamConfig& config,
                                          std::shared_ptr<Clock> clock = realClock()) {
    std::shared_ptr<StreamC> stream =
        StreamC::create(framing, tag, configurationSettings(), std::move(clock));
    if (!stream) return stream;
    const StreamC::Locked lock(*stream);
    stream->configureLocked(config);
    stream->startPulseLocked();
    return stream;
  }

  // A stream made with `settings` and configured as its open would, not opened.
  static std::shared_ptr<StreamC> configured(const std::shared_ptr<Framing>& framing, uint16_t tag,
                                             const FramingStreamConfig& config,
                                             ConnectionSettingsSource settings) {
    std::shared_ptr<StreamC> stream = StreamC::create(framing, tag, std::move(settings));
    if (!stream) return stream;
    const StreamC::Locked lock(*stream);
    stream->configureLocked(config);
    return stream;
  }

  // A copy of the control block.
  static trelk_stream_s block(StreamC& stream) {
    const StreamC::Locked lock(stream);
    return stream.block_;
  }
  // The states of the send records, by slot.
  static std::vector<uint32_t> sendRecordStates(StreamC& stream) {
    const StreamC::Locked lock(stream);
    std::vector<uint32_t> states;
    for (const trelk_stream_xmit_buffer& r : stream.xmitRecords_) states.push_back(r.xstate);
    return states;
  }
  // Sets the pulse time `ms` from now (negative: in the past) and re-arms the pulse from it.
  static void resetPulse(StreamC& stream, int ms) {
    const StreamC::Locked lock(stream);
    trelkSetFutureStamp(&stream.pulseTime_, ms);
    stream.resetStreamPulseLocked();
  }
  static bool pulsing(StreamC& stream) {
    const StreamC::Locked lock(stream);
    return stream.pulsing_ && !stream.released_;
  }

  static void setTagCounter(FramingStreamManagerC& manager, uint16_t counter) {
    std::lock_guard<std::mutex> lock(manager.mutex_);
    manager.tagCounter_ = counter;
  }
  static size_t tagCount(FramingStreamManagerC& manager) {
    std::lock_guard<std::mutex> lock(manager.mutex_);
    return manager.streams_.size();
  }
  // Fills every free tag with an entry for `holder`, so that none is left.
  static void fillTags(FramingStreamManagerC& manager, const std::shared_ptr<StreamC>& holder) {
    std::lock_guard<std::mutex> lock(manager.mutex_);
    for (uint32_t t = FramingStreamManagerC::kFirstTag;
         t < uint32_t(FramingStreamManagerC::kFirstTag) + FramingStreamManagerC::kTagCount; ++t) {
      manager.streams_.emplace(static_cast<uint16_t>(t), holder);
    }
  }
};

}  // namespace test
}  // namespace trelk
