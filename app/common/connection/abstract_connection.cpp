#include "app/common/connection/abstract_connection.h"

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <sstream>
#include <thread>

#include "base/log.h"

TRELK_LOG_REGISTER(CONNECTION)

bool AbstractConnection::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  return true;
}

bool AbstractConnection::isOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool AbstractConnection::isOtherPeerMicroDevice() { return false; }

std::string AbstractConnection::customUrl() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (customUrl_.empty()) {
    TLOG(::trelk::LogMask::USER1) << "Custom url (override) accessed, but empty";
  } else {
    TLOG(::trelk::LogMask::USER1) << "Custom url (override) accessed: '" << customUrl_ << "'";
  }
  return customUrl_;
}

std::string AbstractConnection::microVersion() {
  std::lock_guard<std::mutex> lock(mutex_);
  return microVersion_;
}

std::string AbstractConnection::getName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void AbstractConnection::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
}

std::string AbstractConnection::getLastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

void AbstractConnection::setLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastError_ = text;
}

void AbstractConnection::setLastError(const char* text) { setLastError(std::string(text ? text : "")); }

uint64_t AbstractConnection::getTotalSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalSent_;
}

void AbstractConnection::incTotalSent(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  totalSent_ += n;
}

uint64_t AbstractConnection::getTotalReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalReceived_;
}

void AbstractConnection::incTotalReceived(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  totalReceived_ += n;
}

void AbstractConnection::setCustomUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  customUrl_ = url;
}

void AbstractConnection::setMicroVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  microVersion_ = version;
}

std::string AbstractConnection::id() const {
  std::ostringstream os;
  os << static_cast<const void*>(this);
  return os.str();
}

std::string AbstractConnection::desc() const {
  const std::string name = getName();
  return name.empty() ? "[<" + id() + ">]" : "[" + name + " <" + id() + ">]";
}

bool AbstractConnection::receiveAll(char* buffer, size_t length, size_t chunk) {
  if (chunk == 0) chunk = length;
  size_t got = 0;
  while (got < length) {
    const size_t left = length - got;
    // The two compared as signed 32-bit values, as the callers have always been served.
    const size_t ask = static_cast<int32_t>(chunk) < static_cast<int32_t>(left) ? chunk : left;
    size_t n = 0;
    const int status = receive(buffer + got, ask, n, nullptr, nullptr);
    if (status == RECEIVED) {
      got += n;
    } else if (status == NONE_AVAILABLE) {
      // Wait for data inside the connection instead of spinning a processor.
      (void)getReceiveStatus(kReceiveAllWaitMicroseconds);
    } else if (status == PEER_CLOSED) {
      TLOG_DEBUG << "Connection gracefully closed during receive all";
      break;
    } else if (status == RECEIVE_ERROR) {
      TLOG_ERROR << "An error occurred during receive all: " << getLastError();
      break;
    } else {
      TLOG_FATAL << "Never here point reached: " << "Unexpected return value from receive: " << status;
      ::trelk::logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
      std::exit(1);
    }
  }
  if (got == length) return true;
  TLOG_WARN << "Receive all failed on connection " << getName() << ": Expected " << length << ", got " << got
            << " bytes";
  (void)close();
  return false;
}

bool AbstractConnection::sendAll(const char* data, size_t length, int chunk) {
  const size_t piece = chunk >= 1 && chunk <= kMaxSendPiece ? static_cast<size_t>(chunk) : kMaxSendPiece;
  size_t sent = 0;
  while (sent < length) {
    const size_t ask = std::min(piece, length - sent);
    const int n = send(data + sent, static_cast<int>(ask), nullptr);
    if (n < 0) break;
    // More than was asked would run past the data.
    sent += std::min(static_cast<size_t>(n), ask);
    std::this_thread::yield();
  }
  if (sent == length) return true;
  TLOG_WARN << "Send all failed on connection " << getName() << ": Wanted to send " << length << ", sent " << sent
            << " bytes";
  return false;
}

std::ostream& operator<<(std::ostream& os, const AbstractConnection& connection) { return os << connection.desc(); }

std::ostream& operator<<(std::ostream& os, const boost::shared_ptr<AbstractConnection>& connection) {
  if (!connection) return os << "[<null>]";
  return os << connection->desc();
}
