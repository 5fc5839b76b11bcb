#pragma once
// A relay gateway for tests, on 127.0.0.1 unless another IPv4 address is given: accepts TCP relay connections, reads each one's relay
// handshake request and answers it, then echoes packets back, joins two relays of one gateway
// connection id, or stays silent. Runs on one thread of its own that polls with a short timeout,
// so it stops within a bounded time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include "crypto/crypto_context.h"

namespace trelk {
namespace test {

class RelayGateway {
 public:
  enum class DataMode { Echo, Pair, Silent };
  typedef std::vector<uint8_t> Bytes;

  // What passed over one accepted connection, in accept order.
  struct Record {
    // The relay handshake request read from it.
    Bytes request;
    // Whole packets read from it and written to it, the handshake's request and answer included.
    size_t packetsIn = 0;
    size_t packetsOut = 0;
    // The packets read after the handshake, in order.
    std::vector<Bytes> data;
  };

  struct Options {
    DataMode mode = DataMode::Echo;
    // Relay flags of the answering (server-role) side of a GW_CONN_U answer.
    uint8_t flags = 0x03;
    // The gateway's crypto context for GW_CONN: its own certificate with key.
    boost::shared_ptr<CryptoContext> crypto;
    // Code of the CRYPTO payload around the GW_CONN answer's nonce.
    CryptoContext::code_t answerCode = CryptoContext::CRYPT_W_PUBLIC_OAEP;
    // When set, the answer is what this returns for the request (may be empty: no answer).
    std::function<Bytes(const Bytes& request)> answer;
    // Bytes written in chunks of this size (0: all at once), to test the cutting of the stream.
    size_t chunk = 0;
    // The IPv4 address it listens on, port chosen by the system.
    boost::asio::ip::address_v4 address = boost::asio::ip::address_v4::loopback();
  };

  explicit RelayGateway(Options options);
  ~RelayGateway();
  RelayGateway(const RelayGateway&) = delete;
  RelayGateway& operator=(const RelayGateway&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;
  // The handshake requests received, in order.
  std::vector<Bytes> requests() const;
  // What the GW_CONN check found of each encrypted request: signature and nonces sound.
  std::vector<bool> encryptedChecks() const;
  // Packets received after the handshakes, by all connections.
  size_t dataPackets() const { return dataPackets_; }
  size_t accepted() const { return accepted_; }
  std::vector<Record> records() const;
  // While paused, nothing is read from the connections (new ones are still accepted): a peer
  // that has stopped reading, so that the relay's writes back up.
  void pauseReading(bool paused) { paused_ = paused; }
  // Writes raw bytes to every connection whose handshake was answered.
  void sendToAll(const Bytes& bytes);

  // The answer the gateway builds for a request; empty when it cannot.
  Bytes buildAnswer(const Bytes& request);

 private:
  struct Client {
    int fd = -1;
    size_t record = 0;
    Bytes in;
    bool handshaken = false;
    Bytes gwConnId;
  };
  void run();
  void handlePacket(Client& client, const Bytes& packet);
  // Under the mutex; counts one packet written on the client's record.
  void writeAll(const Client& client, const Bytes& bytes);

  Options options_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<size_t> dataPackets_{0};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::vector<bool> checks_;
  std::vector<Record> records_;
  std::vector<Client> clients_;  // touched by the gateway thread; sendToAll takes the mutex
  std::thread thread_;
};

}  // namespace test
}  // namespace trelk
