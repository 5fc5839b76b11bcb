/*
 * Opens streams on tags it picks itself and steers received packets to the stream holding their
 * tag. A packet enters through put, which posts it to the executor, or through deliver, which
 * handles it within the caller's call; both end in route. openAsync takes a tag from nextFreeTag
 * and creates the stream, whose creation calls addStream and whose deleter calls removeStream, so
 * the map follows the streams' lifetimes. Since removeStream takes mutex_, the last reference to a
 * stream must not be dropped while that mutex is held. Incoming streams are not served: listen
 * records its arguments and accept returns an empty pointer.
 */
#include "comm/streaming/framing_stream_manager_c.h"

#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_stream.h"
#include "comm/streaming/streamc.h"
#include "util/buffer.h"
#include "util/nice_wait.h"
#include "utrelk/src/utrelk/utrelk_stream.h"

namespace trelk {

std::shared_ptr<FramingStreamManagerC> FramingStreamManagerC::create(const std::string&, bool,
                                                                     ConnectionSettingsSource settings,
                                                                     std::shared_ptr<Clock> clock,
                                                                     const SerialExecutor& executor) {
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr all the same, because put and framingClosed call shared_from_this.
  return std::shared_ptr<FramingStreamManagerC>(
      new FramingStreamManagerC(std::move(settings), std::move(clock), executor));
}

// An empty settings source or a null clock is replaced by the process-wide default, so later code
// uses both members without checking them.
FramingStreamManagerC::FramingStreamManagerC(ConnectionSettingsSource settings,
                                             std::shared_ptr<Clock> clock,
                                             const SerialExecutor& executor)
    : settings_(settings ? std::move(settings) : configurationSettings()),
      clock_(clock ? std::move(clock) : realClock()),
      executor_(executor) {}

FramingStreamManagerC::~FramingStreamManagerC() = default;

// Closes no stream: the flag only makes put and deliver drop their packets. Streams are closed by
// framingClosed.
void FramingStreamManagerC::stop() { stopped_ = true; }

// Refuses every reservation and leaves the tag argument untouched; openAsync chooses tags through
// nextFreeTag instead.
bool FramingStreamManagerC::reserve(uint16_t&, std::shared_ptr<Framing>, uint16_t) { return false; }

void FramingStreamManagerC::release(uint16_t) {}

void FramingStreamManagerC::addStream(std::shared_ptr<StreamingInterface> stream) {
  std::shared_ptr<StreamC> streamC = std::dynamic_pointer_cast<StreamC>(stream);
  if (!streamC) return;
  // Read before locking: getTag takes the stream's mutex, which must not be taken under the
  // manager's.
  const uint16_t tag = streamC->getTag();
  std::lock_guard<std::mutex> lock(mutex_);
  streams_[tag] = streamC;
}

void FramingStreamManagerC::removeStream(uint16_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_.erase(tag);
}

bool FramingStreamManagerC::listen(std::shared_ptr<Framing> framing, std::shared_ptr<FramingStreamConfig> config) {
  listening_ = true;
  listeningFraming_ = framing;
  listeningConfig_ = std::move(config);
  return true;
}

void FramingStreamManagerC::stopListen() { listening_ = false; }

std::shared_ptr<StreamingInterface> FramingStreamManagerC::accept(int) {
  return std::shared_ptr<StreamingInterface>();
}

void FramingStreamManagerC::framingClosed() {
  std::shared_ptr<FramingStreamManagerC> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : streams_) {
    std::weak_ptr<StreamC> stream = entry.second;
    // Posted, not called, because forceClose takes the stream's mutex while this loop holds the
    // manager's. The job holds the manager strongly but the stream weakly, so a stream released in
    // the meantime is not kept alive just to be closed.
    boost::asio::post(executor_, [self, stream]() { self->asyncCloseStream(stream); });
  }
}

void FramingStreamManagerC::asyncCloseStream(const std::weak_ptr<StreamC>& stream) {
  if (std::shared_ptr<StreamC> s = stream.lock()) (void)s->forceClose();
}

void FramingStreamManagerC::put(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) {
  if (stopped_) return;
  std::shared_ptr<FramingStreamManagerC> self = shared_from_this();
  boost::asio::post(executor_, [self, framing = std::move(framing), packet = std::move(packet)]() {
    self->deliver(framing, packet);
  });
}

// No hand-off: the stream's engine runs in the receive completion, on the executor, in order.
void FramingStreamManagerC::deliver(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) {
  // Checked again because a packet posted by put before stop may run after it.
  if (stopped_) return;
  route(framing, packet);
}

void FramingStreamManagerC::route(const std::shared_ptr<Framing>& framing, const std::shared_ptr<Packet>& packet) {
  // Declared outside the locked block on purpose. If this turns out to be the last reference, its
  // release runs the stream's deleter, which calls removeStream and locks the same mutex.
  std::shared_ptr<StreamC> stream;
  if (packet) {
    const uint16_t tag = packet->tag();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(tag);
    if (it != streams_.end()) {
      TLOG_TRACE << "Found stream with tag " << tag;
      // May come back empty when the stream is being destroyed but has not yet left the map. The
      // packet is then dropped without a reset.
      stream = it->second.lock();
    } else if (framing) {
      buildAndSendResetPacket(framing, tag, packet->payloads().getPayloadTyped<PayloadWindow>(Payload::WINDOW));
    }
  }
  // Outside the manager's mutex: the stream takes its own.
  if (stream) stream->put(packet);
}

void FramingStreamManagerC::buildAndSendResetPacket(const std::shared_ptr<Framing>& framing, uint16_t tag,
                                                    const std::shared_ptr<PayloadWindow>& window) {
  if (!window) return;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  // The decoder takes a 16-bit length; without the upper bound, 0x10000 bytes would be passed on
  // as 0.
  if (!window->getWindowInfo(bytes, length) || length == 0 || length > 0xFFFF) return;
  trelk_win_info received;
  if (!trelk_stream_read_window(bytes, static_cast<uint16_t>(length), &received)) return;
  // A reset is never answered.
  if ((received.type & TRELK_WIN_RST) != 0) return;
  trelk_win_info reply;
  trelk_stream_make_rst_response_window(&received, &reply);
  uint8_t encoded[TRELK_WIN_MAX_LENGTH];
  uint16_t encodedLength = 0;
  if (!trelk_stream_encode_window(&reply, encoded, &encodedLength)) return;
  Framing::Payloads payloads;
  payloads.push_back(std::make_shared<PayloadWindow>(encoded, encodedLength));
  (void)framing->send(OBuffer(), tag, true, payloads);
}

// Searches round-robin from the last tag given, so a tag just freed is reused as late as possible.
// The counter starts at 0x1000 and is advanced first: the first tag is 0x1001, and after 0x1FFF
// the candidate 0x2000 wraps to 0x1000. An entry whose stream has expired still occupies its tag
// until removeStream erases it.
bool FramingStreamManagerC::nextFreeTag(uint16_t& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (unsigned tried = 0; tried < kTagCount; ++tried) {
    uint16_t candidate = static_cast<uint16_t>(tagCounter_ + 1);
    if (candidate >= kFirstTag + kTagCount || candidate < kFirstTag) candidate = kFirstTag;
    // Stored even when the candidate is taken. The tag enters the map only later, in addStream, so
    // it is this step that gives two concurrent openings different tags.
    tagCounter_ = candidate;
    if (streams_.find(candidate) == streams_.end()) {
      tag = candidate;
      return true;
    }
  }
  return false;
}

std::shared_ptr<StreamingInterface> FramingStreamManagerC::openAsync(std::shared_ptr<Framing> framing,
                                                                     std::shared_ptr<FramingStreamConfig> config,
                                                                     unsigned int) {
  if (!framing || !config) {
    TLOG_ERROR << "A stream needs a framing and a configuration";
    return std::shared_ptr<StreamingInterface>();
  }
  uint16_t tag = 0;
  if (!nextFreeTag(tag)) {
    TLOG_ERROR << "No free stream tag: all " << kTagCount << " are in use";
    return std::shared_ptr<StreamingInterface>();
  }
  std::shared_ptr<StreamC> stream = StreamC::create(framing, tag, settings_, clock_);
  if (!stream) return std::shared_ptr<StreamingInterface>();
  // The stream was registered during create, so an answer to its opening already finds the tag in
  // the map.
  stream->open(config);
  TLOG_TRACE << "Stream opened";
  return stream;
}

// Blocks the caller until the stream opens, closes or runs out of time.
std::shared_ptr<StreamingInterface> FramingStreamManagerC::open(std::shared_ptr<Framing> framing,
                                                                std::shared_ptr<FramingStreamConfig> config,
                                                                unsigned int milliseconds) {
  // On the steady clock the wait sleeps for real; on any other, its pauses are that clock's.
  NiceWait wait = clock_->steady() ? NiceWait(milliseconds) : NiceWait(milliseconds, clock_);
  std::shared_ptr<StreamingInterface> stream = openAsync(framing, config, milliseconds);
  if (!stream) return stream;
  while (!stream->isOpen()) {
    // A stream the device reset (or that closed otherwise) will not open any more.
    if (stream->isClosed() || wait.timeOut()) break;
  }
  // Asked once more, since the stream may have opened between the loop's last check and the
  // time-out.
  if (stream->isOpen()) return stream;
  TLOG_WARN << "Can't open stream within " << milliseconds << " ms";
  // Nothing more goes out on its tag, and the tag is free again once the stream is gone. A
  // stream still opening closes at once without sending; one that opened meanwhile is reset.
  (void)stream->close();
  if (!stream->isClosed()) (void)stream->forceClose();
  stream->release();
  return std::shared_ptr<StreamingInterface>();
}

// What a framing makes on first use.
std::shared_ptr<FramingStreamManager> FramingStreamManagerCFactory::create(
    const std::string& name, bool clientRole, std::shared_ptr<Clock> clock,
    ConnectionSettingsSource settings, const SerialExecutor& executor) {
  // The two functions order their parameters differently: here the clock precedes the settings,
  // there it follows them.
  return FramingStreamManagerC::create(name, clientRole, std::move(settings), std::move(clock), executor);
}

}  // namespace trelk
