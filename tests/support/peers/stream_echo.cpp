#include "support/peers/stream_echo.h"

#include "comm/streaming/streamc.h"
#include "support/streamc_access.h"

namespace trelk {
namespace test {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

std::shared_ptr<StreamEcho> StreamEcho::start(const std::shared_ptr<Framing>& framing, uint16_t tag,
                                              const FramingStreamConfig& config) {
  std::shared_ptr<StreamC> stream = StreamCAccess::passive(framing, tag, config);
  if (!stream) return nullptr;
  std::shared_ptr<StreamEcho> echo(new StreamEcho(std::move(stream)));
  echo->readNext();
  return echo;
}

StreamEcho::StreamEcho(std::shared_ptr<StreamC> stream) : stream_(std::move(stream)), buffer_(kChunk) {}

void StreamEcho::readNext() {
  std::shared_ptr<StreamEcho> self = shared_from_this();
  stream_->asyncReadSome(buffer_.data(), buffer_.size(), [self](const boost::system::error_code& error, size_t n) {
    if (error || n == 0) {
      // The client ended its writing (or the stream failed): end ours too.
      self->finished_ = true;
      self->stream_->closeWrite();
      return;
    }
    self->stream_->asyncWriteAll(self->buffer_.data(), n, [self](const boost::system::error_code& e, size_t written) {
      self->echoed_ += written;
      if (e) {
        self->finished_ = true;
        return;
      }
      self->readNext();
    });
  });
}

void StreamEcho::close() {
  if (stream_) stream_->forceClose();
}

}  // namespace test
}  // namespace trelk
