#include "comm/framing/utrelk_connection.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <boost/asio/error.hpp>

#include "base/log.h"
#include "util/buffer.h"
#include "util/nice_wait.h"
#include "util/trelk_event_loops.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace {

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// End of file, operation aborted and connection aborted end the connection quietly; each is
// compared in its own category, so an unrelated code with the same number does not.
bool isClosingError(const boost::system::error_code& error) {
  return error == boost::asio::error::eof || error == boost::asio::error::operation_aborted ||
         error == boost::asio::error::connection_aborted;
}

}  // namespace

UTrelkConnection::UTrelkConnection(const std::string& name, std::shared_ptr<Clock> time,
                                   const ConnectionSettingsSource& settings)
    : name_(name),
      time_(std::move(time)),
      loop_(TrelkEventLoops::pickShared(settings().connectionEventLoops)),
      socket_(loop_->getIoService()),
      anchor_(std::make_shared<Anchor>()) {
  anchor_->connection = this;
}

UTrelkConnection::~UTrelkConnection() {
  abort();
  {
    std::lock_guard<std::mutex> lock(anchor_->mutex);
    anchor_->connection = nullptr;
  }
  TLOG_TRACE << "+dtor+ UTrelkConnection, abort completed";
}

bool UTrelkConnection::isOpen() const { return state_ == State::OPEN; }

bool UTrelkConnection::close() {
  TLOG_TRACE << name_ << ": close()";
  abort();
  return true;
}

void UTrelkConnection::abort() {
  TLOG_TRACE << name_ << ": abort()";
  state_ = State::CLOSED;
  closeSocket();
  // On its own loop the receive's completion runs only after this returns, and after the loops'
  // cleanup never: the anchor keeps it from a connection that is gone.
  if (onOwnLoop()) return;
  for (int i = 0; i < ABORT_WAIT_STEPS && reading_ && !loop_->getIoService().stopped(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(ABORT_WAIT_STEP_MS));
}

bool UTrelkConnection::onOwnLoop() const { return TrelkEventLoops::onLoop(loop_->getIoService()); }

void UTrelkConnection::closeSocket() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

bool UTrelkConnection::connectLocal(const Endpoint& device) {
  // A closed connection does not reopen, and an open one keeps its socket.
  if (state_ != State::MADE) return false;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    device_ = device;
    boost::system::error_code ec;
    socket_.open(boost::asio::ip::udp::v4(), ec);
    if (ec) {
      TLOG_ERROR << name_ << ": Can't open socket (" << ec.value() << ") " << ec.message();
      return false;
    }
    const Endpoint any(boost::asio::ip::address_v4::any(), 0);
    socket_.bind(any, ec);
    if (ec) {
      TLOG_ERROR << name_ << ": Can't bind to " << any << " (" << ec.value() << ") " << ec.message();
      boost::system::error_code ignored;
      socket_.close(ignored);
      return false;
    }
    state_ = State::OPEN;
  }
  startRead();
  return true;
}

UTrelkConnection::Endpoint UTrelkConnection::localEndpoint() const {
  std::lock_guard<std::mutex> lock(socketMutex_);
  boost::system::error_code ec;
  const Endpoint e = socket_.is_open() ? socket_.local_endpoint(ec) : Endpoint();
  return ec ? Endpoint() : e;
}

int UTrelkConnection::dialogue(char* buffer, int size, int length, int& received, int msecWait, int msecXmit) {
  received = 0;
  if (onOwnLoop()) {
    TLOG_ERROR << name_ << " dialogue refused: it would block the connection's own event loop";
    return DLG_RECEIVE_FAILURE;
  }
  std::lock_guard<std::mutex> lock(dialogueMutex_);
  iFlush();
  received = 0;
  const int interval = (msecXmit >= 1 && msecXmit <= msecWait) ? msecXmit : msecWait;
  NiceWait overall(msecWait > 0 ? static_cast<unsigned>(msecWait) : 0, time_);
  counter_.fetch_add(1);
  // The request is read from the caller's buffer: it has to lie inside it.
  if (length < 0 || length > size) return DLG_SEND_FAILURE;
  for (;;) {
    if (iWrite(buffer, length) != length) return DLG_SEND_FAILURE;
    NiceWait attempt(interval > 0 ? static_cast<unsigned>(interval) : 0, time_);
    bool attemptDue = false;
    for (;;) {
      if (state_ != State::OPEN) {
        TLOG_TRACE << "dialogue: Receive error";
        return DLG_RECEIVE_FAILURE;
      }
      if (held_ >= HEADER_SIZE) {
        // A late reply to the dialogue before may have matched while this one began.
        if (readLe32(receiveBuffer_.data() + 4) != counter_.load()) {
          iFlush();
          continue;
        }
        bool deviceError = false;
        received = iRead(buffer, size, deviceError);
        if (received < 0) {
          TLOG_TRACE << "iRead() indicated failure";
          return DLG_RECEIVE_FAILURE;
        }
        return deviceError ? DLG_DEVICE_ERROR : DLG_OK;
      }
      if (overall.timeOut()) {
        TLOG_TRACE << "dialogue: timeout";
        return DLG_RECEIVE_FAILURE;
      }
      // The attempt wait's back-off may outlast the overall wait: one more pass looks at the
      // overall wait before the request goes out again.
      if (attemptDue) break;
      attemptDue = attempt.timeOut();
    }
  }
}

int UTrelkConnection::iWrite(const char* data, int length) {
  if (length < 0 || static_cast<size_t>(length) > MAX_BODY) return 0;
  std::array<uint8_t, DATAGRAM_SIZE> datagram{};
  writeLe32(datagram.data() + 4, counter_.load());
  if (length > 0) std::memcpy(datagram.data() + HEADER_SIZE, data, static_cast<size_t>(length));
  const size_t total = static_cast<size_t>(length) + HEADER_SIZE;
  TLOG_TRACE << name_ << ": Sending " << total << " bytes to " << device_ << ":\n"
             << BufPH(datagram.data(), total, 0);
  boost::system::error_code ec;
  size_t sent = 0;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    sent = socket_.send_to(boost::asio::buffer(datagram.data(), total), device_, 0, ec);
  }
  if (ec) {
    TLOG_ERROR << name_ << ": send failure (" << ec.value() << ") " << ec.message();
    return -1;
  }
  if (sent < total) {
    TLOG_ERROR << name_ << ": sending only " << sent << " of " << total << " bytes";
    return sent < HEADER_SIZE ? -1 : static_cast<int>(sent - HEADER_SIZE);
  }
  return length;
}

UTrelkConnection::Reply UTrelkConnection::checkReply(const uint8_t* data, size_t bytes, uint32_t expected,
                                                     uint32_t& sequence) {
  if (bytes < HEADER_SIZE) return Reply::SHORT;
  sequence = readLe32(data + 4);
  return sequence == expected ? Reply::MATCH : Reply::OTHER_SEQUENCE;
}

int UTrelkConnection::copyReply(const uint8_t* datagram, size_t bytes, char* buffer, int size, bool& deviceError) {
  if (bytes < HEADER_SIZE || bytes > DATAGRAM_SIZE || size < 0) return -1;
  const size_t n = bytes - HEADER_SIZE;
  if (n > static_cast<size_t>(size)) return -1;
  if (n == 0) {
    deviceError = false;
    return 0;
  }
  std::memcpy(buffer, datagram + HEADER_SIZE, n);
  deviceError = (readLe32(datagram) & FLAG_DEVICE_ERROR) != 0;
  return static_cast<int>(n);
}

int UTrelkConnection::iRead(char* buffer, int size, bool& deviceError) {
  if (state_ != State::OPEN) {
    TLOG_WARN << "Tried to read from closed connection";
    return -1;
  }
  const size_t held = held_.exchange(0);
  if (held == 0) return 0;
  int result = 0;
  bool error = false;
  if (held < HEADER_SIZE) {
    TLOG_ERROR << name_ << ": Received short (" << held << ") discarded";
  } else {
    result = copyReply(receiveBuffer_.data(), held, buffer, size, error);
    // A cut reply would pass for a whole one: the exchange fails instead.
    if (result < 0) {
      TLOG_WARN << name_ << ": Data lost, room for " << size << " bytes of " << held - HEADER_SIZE;
      error = false;
    } else {
      deviceError = error;
    }
  }
  TLOG_TRACE << name_ << ": Received " << held << " bytes from " << device_ << (error ? " (error!)" : "")
             << ":\n" << BufPH(receiveBuffer_.data(), held, 0);
  startRead();
  return result;
}

int UTrelkConnection::iAvailable() const {
  if (state_ != State::OPEN) return NOT_OPEN;
  if (held_ < HEADER_SIZE) return NOTHING_HELD;
  return AVAILABLE;
}

void UTrelkConnection::iFlush() {
  if (held_.exchange(0) > 0) startRead();
}

void UTrelkConnection::startRead() {
  TLOG_DEBUG << "startRead()";
  held_ = 0;
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (state_ == State::CLOSED || !socket_.is_open()) return;
  reading_ = true;
  std::shared_ptr<Anchor> anchor = anchor_;
  socket_.async_receive_from(boost::asio::buffer(receiveBuffer_), sender_,
                             [anchor](const boost::system::error_code& error, size_t bytes) {
                               std::lock_guard<std::mutex> guard(anchor->mutex);
                               if (anchor->connection) anchor->connection->handleRead(error, bytes);
                             });
}

void UTrelkConnection::handleRead(const boost::system::error_code& error, size_t bytes) {
  if (state_ == State::CLOSED) {
    TLOG_TRACE << name_ << ": stopping, do nothing";
    reading_ = false;
    return;
  }
  if (isClosingError(error)) {
    state_ = State::CLOSED;
    TLOG_TRACE << name_ << ": handleRead: Connection closed";
    reading_ = false;
    return;
  }
  if (error) {
    TLOG_ERROR << name_ << ": handleRead error: " << error.value() << " " << error.message();
    // This completion is the pending receive that abort() would wait for.
    reading_ = false;
    abort();
    return;
  }
  if (sender_ != device_) {
    startRead();
    return;
  }
  const uint32_t expected = counter_.load();
  uint32_t sequence = 0;
  switch (checkReply(receiveBuffer_.data(), bytes, expected, sequence)) {
    case Reply::SHORT:
      // Too short to carry a dialogue number; holding it would stop reception.
      TLOG_ERROR << name_ << ": Received short (" << bytes << ") discarded";
      startRead();
      return;
    case Reply::OTHER_SEQUENCE:
      TLOG_TRACE << name_ << ": handleRead: " << bytes << " bytes discarded, seq=" << sequence << " expect "
                 << expected;
      startRead();
      return;
    case Reply::MATCH:
      TLOG_TRACE << name_ << ": handleRead: " << bytes << " bytes";
      // No receive is pending from here on; the held count hands the datagram to the reader.
      reading_ = false;
      held_ = bytes;
      return;
  }
}

}  // namespace trelk
