#pragma once
// The device's side of one stream: a passive stream on the tag the client will open, with the
// client's configuration, that writes back everything it reads until the client ends its writing
// or the stream fails. Reads and writes alternate, so at most one of each waits at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "comm/streaming/streaming_interface.h"

namespace trelk {
class Framing;
class StreamC;

namespace test {

class StreamEcho : public std::enable_shared_from_this<StreamEcho> {
 public:
  // Empty when the stream cannot be made on that tag.
  static std::shared_ptr<StreamEcho> start(const std::shared_ptr<Framing>& framing, uint16_t tag,
                                           const FramingStreamConfig& config);
  // Bytes read and written back so far.
  uint64_t echoed() const { return echoed_; }
  bool finished() const { return finished_; }
  void close();

 private:
  explicit StreamEcho(std::shared_ptr<StreamC> stream);
  void readNext();

  std::shared_ptr<StreamC> stream_;
  std::vector<uint8_t> buffer_;
  std::atomic<uint64_t> echoed_{0};
  std::atomic<bool> finished_{false};
};

}  // namespace test
}  // namespace trelk
