#pragma once
// An established connection to a device as everything above the peer-connection layer holds it:
// a byte-and-packet connection with a name, a last-error text, traffic totals, an open flag and
// the two texts the device reported about itself (its driver URL override and its version).
// Handed on as boost::shared_ptr; the connection factory makes them.
//
// Receive statuses of getReceiveStatus and receive: 0 data, 1 nothing available now, 4 closed by
// the peer (nothing more arrives), 5 error. No implementation returns 2 or 3.
//
// Any thread may call any operation. The mutex makes each field access atomic and is never held
// across receive, send or a log write (except the one inside customUrl()). receiveAll and sendAll
// are not serialised: two threads reading one connection interleave their data.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include <boost/shared_ptr.hpp>

class AbstractConnection {
 public:
  enum ReceiveStatus : int { RECEIVED = 0, NONE_AVAILABLE = 1, PEER_CLOSED = 4, RECEIVE_ERROR = 5 };

  // The largest piece sendAll hands to send at once.
  static constexpr int kMaxSendPiece = 61440;
  // How long receiveAll waits in getReceiveStatus when nothing is available, rather than spin.
  static constexpr int kReceiveAllWaitMicroseconds = 5000;

  AbstractConnection() = default;
  virtual ~AbstractConnection() = default;
  AbstractConnection(const AbstractConnection&) = delete;
  AbstractConnection& operator=(const AbstractConnection&) = delete;

  // The status of the data waiting now, waiting at most `microseconds`.
  virtual int getReceiveStatus(int microseconds) = 0;
  // Never waits. `tag`, when given, receives the tag of the delivered data; `log` may be null.
  virtual int receive(char* buffer, size_t capacity, size_t& received, uint16_t* tag, std::ostream* log) = 0;
  // The bytes taken (the whole `length`), 0 when busy and nothing was taken, -1 on error. `tag`,
  // when given, names the tag to send on.
  virtual int send(const char* data, int length, uint16_t* tag) = 0;
  // Base: clears the open flag; true.
  virtual bool close();
  virtual bool forceClose() = 0;
  virtual bool closeRead() = 0;
  virtual bool closeWrite() = 0;
  virtual bool isClosed() = 0;
  virtual bool isWriteable() = 0;
  // Base: the open flag.
  virtual bool isOpen();
  // Base: false.
  virtual bool isOtherPeerMicroDevice();
  // The device's driver URL override; empty when it reported none.
  virtual std::string customUrl();
  virtual std::string microVersion();
  // One request/response exchange in `buffer`.
  virtual bool sendAndReceive(char* buffer, size_t capacity, size_t requestLength, size_t& replyLength,
                              size_t waitMs, size_t retransmitMs, int& error, int& deviceException) = 0;

  std::string getName() const;
  void setName(const std::string& name);
  std::string getLastError() const;
  void setLastError(const std::string& text);
  void setLastError(const char* text);
  uint64_t getTotalSent() const;
  void incTotalSent(size_t n);
  uint64_t getTotalReceived() const;
  void incTotalReceived(size_t n);
  void setCustomUrl(const std::string& url);
  void setMicroVersion(const std::string& version);

  // The object's address as a stream writes a pointer ("0x..."), unique while it lives.
  std::string id() const;
  // "[name <id>]", or "[<id>]" without a name.
  std::string desc() const;

  // Blocks until `length` bytes are in `buffer`, in receives of at most `chunk` (0: `length`)
  // bytes, with no time limit. False, after a warning and close(), when the peer closed or an
  // error came first.
  bool receiveAll(char* buffer, size_t length, size_t chunk);
  // Blocks until all of `data` is taken, in pieces of `chunk` (outside 1 to kMaxSendPiece: that
  // bound); a busy connection is retried. False on a send error; the connection stays open.
  bool sendAll(const char* data, size_t length, int chunk);

 private:
  mutable std::mutex mutex_;
  std::string name_;
  std::string lastError_ = "(no error)";
  uint64_t totalSent_ = 0;
  uint64_t totalReceived_ = 0;
  bool open_ = true;
  std::string customUrl_;
  std::string microVersion_;
};

std::ostream& operator<<(std::ostream& os, const AbstractConnection& connection);
std::ostream& operator<<(std::ostream& os, const boost::shared_ptr<AbstractConnection>& connection);
