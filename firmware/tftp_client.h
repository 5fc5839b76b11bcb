#pragma once
// The client side of a TFTP "octet" transfer with one device, as devices speak it: every packet
// goes to the device's port 69 and only datagrams from that address and port 69 are taken as
// replies (others are read and dropped). An exchange is up to kTries tries of one send and one
// wait of kReceiveTimeoutMs on the clock handed in; a copy of the reply before (a duplicated
// datagram, or the answer to a resend) is read past within the same wait. Error packets are never
// sent, and a received one is a wrong reply, as is a DATA of more than 512 bytes.
//
// Progress reported (state, progress, max):
//   0 write request begins (-1, -1)        1 read request begins (-1, -1)
//   2 block done: get (bytes so far, -1), put (bytes so far, total)
//   3 transfer complete (-1, -1)
//   4 failed: progress 0 final acknowledgement of a read not sent, 1 write failed, 2 read failed
// An aborted transfer returns false without a report.
//
// One thread runs get and put; abortTransfer may come from any other.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "firmware/iprogress_reporter.h"
#include "util/clock.h"

class TftpClient {
 public:
  static constexpr int kTries = 5;
  static constexpr int kReceiveTimeoutMs = 1000;
  static constexpr size_t kDatagramSize = 1500;

  // Opens an IPv4 UDP socket; when it cannot (logged), every transfer fails at its first send.
  TftpClient(boost::asio::io_service& io, const boost::asio::ip::address_v4& device,
             std::shared_ptr<trelk::Clock> clock = trelk::realClock());
  ~TftpClient();
  TftpClient(const TftpClient&) = delete;
  TftpClient& operator=(const TftpClient&) = delete;

  void setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter);

  // Reads the file into buffer[0, bufferSize); `received` its length. A file that would not fit
  // fails as a read failure, nothing written past the buffer.
  [[nodiscard]] bool get(const std::string& fileName, uint8_t* buffer, size_t bufferSize,
                         size_t& received);
  // Writes `length` bytes of `data` as the file; block numbers wrap at 16 bits.
  [[nodiscard]] bool put(const uint8_t* data, size_t length, const std::string& fileName);
  // The transfer in progress returns false at its next step.
  void abortTransfer() { abortRequested_ = true; }

  // The length of the first datagram from the device's port 69 within `timeoutMs` (its first
  // `size` bytes copied to `buffer`), or 0 on time-out or a read error.
  size_t receive(uint8_t* buffer, size_t size, int timeoutMs);

 private:
  size_t receiveUntil(uint8_t* buffer, size_t size, trelk::Clock::TimePoint deadline);
  // Reads away what is already waiting when a transfer begins: late copies of the transfer
  // before, which nothing of this one can have asked for.
  void dropWaiting();
  bool send(const std::vector<uint8_t>& packet);
  // The reply that came before the one awaited (opcode 0: none): a copy of it is read past.
  struct Repeat {
    uint16_t opcode = 0;
    uint16_t block = 0;
    // An opcode no reply of this transfer carries (DATA while writing, ACK while reading): a late
    // copy from the transfer before, which the device sent from the same port.
    uint16_t stray = 0;
  };
  // Up to kTries tries of `packet` until a datagram from the device arrives that is no copy of
  // `repeat`; its length (at most kDatagramSize) or 0.
  size_t exchange(const std::vector<uint8_t>& packet, uint8_t* reply, const Repeat& repeat);
  static bool repeats(const uint8_t* reply, size_t n, const Repeat& repeat);
  void report(int state, int progress, int max);

  boost::asio::ip::udp::socket socket_;
  const boost::asio::ip::udp::endpoint server_;
  std::shared_ptr<trelk::Clock> clock_;
  std::shared_ptr<IProgressReporter> reporter_;
  std::atomic<bool> abortRequested_{false};
};
