#pragma once
// The plain request/response dialogue with a legacy LAN device: no handshake, no encryption, one
// UDP datagram per request and per reply, each behind a 12-byte dialogue header.
//
//   request                              reply
//   offset size field                    offset size field
//   0      4    zero                     0      4    flags (LE); 0x4000: the body is error data
//   4      4    sequence number (LE)     4      4    sequence number (LE) of the request
//   8      4    zero                     8      4    not read
//   12     n    body, n <= 1488          12     m    body
//
// A reply belongs to the dialogue whose number it carries; anything else from the device, and
// everything from any other source, is dropped. Plaintext with no authentication is what these
// devices speak.
//
// Dialogues run one at a time under the dialogue lock and block their caller; receive
// completions run on one of the connections' event loops (util/trelk_event_loops.h), the one the
// connection takes for its life, and what they share with the dialogue (state, held count,
// reading flag, counter) is atomic. A dialogue called on that loop's own thread would wait for
// the very thread that must receive its reply: it fails at once (DLG_RECEIVE_FAILURE, with an
// error line), and an abort there does not wait for the pending receive.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "comm/framing/connection_settings.h"
#include "util/clock.h"

namespace trelk {

class TrelkIoService;

class UTrelkConnection {
 public:
  typedef boost::asio::ip::udp::endpoint Endpoint;

  // Results of dialogue().
  enum dialogue_t : int {
    DLG_OK = 0,               // a reply arrived; its body is in the buffer
    DLG_DEVICE_ERROR = 1,     // a reply with the error flag; its body (error data) is in the buffer
    DLG_RECEIVE_FAILURE = 2,  // no reply in time, the connection closed, or the reply did not fit
    DLG_SEND_FAILURE = 3,     // the request could not be sent
  };
  // What iAvailable() reports.
  enum available_t : int { AVAILABLE = 0, NOT_OPEN = 1, NOTHING_HELD = 2 };
  // What the receive path makes of one datagram from the device.
  enum class Reply { SHORT, OTHER_SEQUENCE, MATCH };

  static constexpr size_t DATAGRAM_SIZE = 1500;
  static constexpr size_t HEADER_SIZE = 12;
  static constexpr size_t MAX_BODY = DATAGRAM_SIZE - HEADER_SIZE;
  static constexpr uint32_t FLAG_DEVICE_ERROR = 0x4000;
  // abort() waits this often this long for a pending receive to finish.
  static constexpr int ABORT_WAIT_STEPS = 50;
  static constexpr int ABORT_WAIT_STEP_MS = 20;

  // Made, not open; the socket belongs to the next event loop in turn (the loops' count, when
  // this makes the set, from `settings`). The dialogue's waits run on `time` (null: the real clock).
  explicit UTrelkConnection(const std::string& name, std::shared_ptr<Clock> time = nullptr,
                            const ConnectionSettingsSource& settings = configurationSettings());
  // abort(), so that no receive completion reaches a destroyed connection.
  virtual ~UTrelkConnection();
  UTrelkConnection(const UTrelkConnection&) = delete;
  UTrelkConnection& operator=(const UTrelkConnection&) = delete;

  virtual bool isOpen() const;
  // abort(); always true.
  virtual bool close();
  // One exchange: the first `length` bytes of buffer (of `size` bytes) are the request body; the
  // reply body overwrites them and `received` gets its length. The request is resent every
  // msecXmit milliseconds (msecWait when msecXmit is 0 or larger) for at most msecWait.
  virtual int dialogue(char* buffer, int size, int length, int& received, int msecWait, int msecXmit);

  // Opens an IPv4 socket on an ephemeral port towards the device and starts reading. False, with
  // an error line, when the socket cannot be opened or bound, or the connection was opened before.
  [[nodiscard]] bool connectLocal(const Endpoint& device);
  // iWrite, iRead, iAvailable and iFlush are the steps of a dialogue; they take no lock and may
  // also be called on their own.
  // Sends one request datagram with the current dialogue number: length when sent whole, 0 when
  // the body does not fit one datagram (nothing sent), -1 on a send error.
  int iWrite(const char* data, int length);
  // Hands out the body of the held reply: its length, 0 when nothing is held, -1 when closed or
  // when the body is larger than size (then nothing is written and the reply is dropped).
  int iRead(char* buffer, int size, bool& deviceError);
  int iAvailable() const;
  // Drops a held reply and reads again.
  void iFlush();
  // Closes the socket (the connection does not reopen) and waits up to 1 s for a pending receive.
  void abort();

  const std::string& name() const { return name_; }
  uint32_t dialogueCounter() const { return counter_.load(); }
  // The bound local endpoint, port 0 when not open.
  Endpoint localEndpoint() const;

  // The receive path's check of one datagram against the dialogue number; `sequence` gets the
  // number it carries when it has one. Reads at most the first 8 bytes.
  static Reply checkReply(const uint8_t* data, size_t bytes, uint32_t expected, uint32_t& sequence);
  // The copy-out of a held reply of `bytes` (>= 12) bytes: the body length n, copied to buffer,
  // with deviceError from the flags (false for an empty body); -1 when n > size, and then the
  // buffer and deviceError are untouched.
  static int copyReply(const uint8_t* datagram, size_t bytes, char* buffer, int size, bool& deviceError);

 private:
  friend class UTrelkConnectionTestPeer;
  enum class State : int { MADE = 0, OPEN = 1, CLOSED = 2 };
  // What a pending receive's completion refers to; the destructor clears it, so a completion
  // that comes late finds no connection. Not owned.
  struct Anchor {
    std::mutex mutex;
    UTrelkConnection* connection = nullptr;
  };

  void startRead();
  void handleRead(const boost::system::error_code& error, size_t bytes);
  void closeSocket();
  bool onOwnLoop() const;

  const std::string name_;
  const std::shared_ptr<Clock> time_;  // null: the steady clock and real sleeps
  std::atomic<State> state_{State::MADE};
  std::atomic<bool> reading_{false};
  std::atomic<size_t> held_{0};
  std::atomic<uint32_t> counter_{0};
  // Written only by a receive and read only while none is pending: whoever takes the held
  // count from its non-zero value owns the datagram until it starts the next receive.
  std::array<uint8_t, DATAGRAM_SIZE> receiveBuffer_{};
  Endpoint sender_;
  Endpoint device_;  // set before the socket opens
  std::mutex dialogueMutex_;
  // The asio socket is not safe for use from several threads at once: every call on it (open,
  // send, receive start, close) holds this.
  mutable std::mutex socketMutex_;
  const std::shared_ptr<TrelkIoService> loop_;  // the socket's loop, kept past the loops' cleanup
  boost::asio::ip::udp::socket socket_;
  std::shared_ptr<Anchor> anchor_;
};

}  // namespace trelk
