#include "firmware/tftp_client.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "firmware/datagram_wait.h"
#include "firmware/tftp_packet.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace {

// Progress states of a transfer.
constexpr int kWriteBegins = 0;
constexpr int kReadBegins = 1;
constexpr int kBlockDone = 2;
constexpr int kComplete = 3;
constexpr int kFailed = 4;
// Causes of kFailed.
constexpr int kFinalAckNotSent = 0;
constexpr int kWriteFailed = 1;
constexpr int kReadFailed = 2;

int clampInt(size_t n) { return n > size_t(INT32_MAX) ? INT32_MAX : static_cast<int>(n); }

}  // namespace

TftpClient::TftpClient(boost::asio::io_service& io, const boost::asio::ip::address_v4& device,
                       std::shared_ptr<trelk::Clock> clock)
    : socket_(io), server_(device, tftp::kServerPort), clock_(std::move(clock)) {
  boost::system::error_code ec;
  socket_.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) {
    TLOG_ERROR << "No TFTP socket for " << server_ << ": " << ec.message();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

TftpClient::~TftpClient() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void TftpClient::setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter) {
  reporter_ = std::move(reporter);
}

void TftpClient::report(int state, int progress, int max) {
  if (reporter_) reporter_->reportProgress(state, progress, max);
}

bool TftpClient::send(const std::vector<uint8_t>& packet) {
  boost::system::error_code ec;
  socket_.send_to(boost::asio::buffer(packet), server_, 0, ec);
  if (ec) TLOG_WARN << "TFTP send to " << server_ << " failed: " << ec.message();
  return !ec;
}

size_t TftpClient::receive(uint8_t* buffer, size_t size, int timeoutMs) {
  return receiveUntil(buffer, size, clock_->now() + std::chrono::milliseconds(timeoutMs));
}

size_t TftpClient::receiveUntil(uint8_t* buffer, size_t size, trelk::Clock::TimePoint deadline) {
  uint8_t datagram[kDatagramSize];
  for (;;) {
    // Everything already waiting first: a stranger's datagrams never hide the device's reply.
    for (;;) {
      boost::asio::ip::udp::endpoint sender;
      boost::system::error_code ec;
      const size_t n = socket_.receive_from(boost::asio::buffer(datagram), sender, 0, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
      if (ec) {
        TLOG_WARN << "TFTP receive failed: " << ec.message();
        return 0;
      }
      if (sender != server_ || n == 0) {
        TLOG_DEBUG << "Dropped a datagram of " << n << " bytes from " << sender;
        continue;
      }
      std::memcpy(buffer, datagram, std::min(n, size));
      return n;
    }
    if (!firmware::waitReadable(socket_.native_handle(), *clock_, deadline, nullptr)) return 0;
  }
}

size_t TftpClient::exchange(const std::vector<uint8_t>& packet, uint8_t* reply,
                            const Repeat& repeat) {
  for (int i = 0; i < kTries; ++i) {
    // The deadline is taken before the send, so the wait is counted from the moment it leaves.
    const auto deadline = clock_->now() + std::chrono::milliseconds(kReceiveTimeoutMs);
    if (!send(packet)) return 0;
    for (;;) {
      const size_t n = std::min(receiveUntil(reply, kDatagramSize, deadline), kDatagramSize);
      if (n == 0) break;
      // A duplicated or late copy of the reply before (the device resends, or answers our own
      // resend) says nothing about this packet: the answer may still come within this try.
      if (!repeats(reply, n, repeat)) return n;
      TLOG_DEBUG << "Read past a repeated or late " << (reply[1] == tftp::kData ? "DATA" : "ACK")
                 << " from " << server_;
    }
  }
  return 0;
}

bool TftpClient::repeats(const uint8_t* reply, size_t n, const Repeat& repeat) {
  if (repeat.stray != 0 && n >= 2 && ((uint16_t(reply[0]) << 8) | reply[1]) == repeat.stray)
    return true;
  if (repeat.opcode == tftp::kAck) return tftp::isAckOf(reply, n, repeat.block);
  const uint8_t* payload = nullptr;
  size_t count = 0;
  return repeat.opcode == tftp::kData && tftp::isDataOf(reply, n, repeat.block, payload, count);
}

void TftpClient::dropWaiting() {
  uint8_t datagram[kDatagramSize];
  for (;;) {
    boost::asio::ip::udp::endpoint sender;
    boost::system::error_code ec;
    const size_t n = socket_.receive_from(boost::asio::buffer(datagram), sender, 0, ec);
    if (ec) return;  // would_block: nothing left
    TLOG_DEBUG << "Dropped a late datagram of " << n << " bytes from " << sender;
  }
}

bool TftpClient::get(const std::string& fileName, uint8_t* buffer, size_t bufferSize,
                     size_t& received) {
  abortRequested_ = false;
  dropWaiting();
  received = 0;
  report(kReadBegins, -1, -1);
  uint8_t reply[kDatagramSize];
  size_t n = exchange(tftp::readRequest(fileName), reply, Repeat{0, 0, tftp::kAck});
  if (abortRequested_) return false;
  for (uint16_t expected = 1;; ++expected) {
    const uint8_t* payload = nullptr;
    size_t count = 0;
    if (!tftp::isDataOf(reply, n, expected, payload, count)) break;
    if (count > bufferSize - received) {
      TLOG_WARN << "TFTP file " << fileName << " is larger than " << bufferSize << " bytes";
      break;
    }
    std::memcpy(buffer + received, payload, count);
    received += count;
    report(kBlockDone, clampInt(received), -1);
    if (count != tftp::kBlockSize) {
      if (!send(tftp::ackPacket(expected))) {
        report(kFailed, kFinalAckNotSent, -1);
        return false;
      }
      report(kComplete, -1, -1);
      return true;
    }
    n = exchange(tftp::ackPacket(expected), reply, Repeat{tftp::kData, expected, tftp::kAck});
    if (abortRequested_) return false;
  }
  report(kFailed, kReadFailed, -1);
  return false;
}

bool TftpClient::put(const uint8_t* data, size_t length, const std::string& fileName) {
  abortRequested_ = false;
  dropWaiting();
  report(kWriteBegins, -1, -1);
  uint8_t reply[kDatagramSize];
  size_t n = exchange(tftp::writeRequest(fileName), reply, Repeat{0, 0, tftp::kData});
  if (!tftp::isAckOf(reply, n, 0)) {
    report(kFailed, kWriteFailed, -1);
    return false;
  }
  if (abortRequested_) return false;
  size_t offset = 0;
  for (uint16_t block = 1;; ++block) {
    const size_t chunk = std::min(tftp::kBlockSize, length - offset);
    n = exchange(tftp::dataPacket(block, data + offset, chunk), reply,
                 Repeat{tftp::kAck, static_cast<uint16_t>(block - 1), tftp::kData});
    if (!tftp::isAckOf(reply, n, block)) {
      report(kFailed, kWriteFailed, -1);
      return false;
    }
    offset += chunk;
    report(kBlockDone, clampInt(offset), clampInt(length));
    if (chunk < tftp::kBlockSize) {
      report(kComplete, -1, -1);
      return true;
    }
    if (abortRequested_) return false;
  }
}
