#pragma once
// Test peers of the local connect: a device that answers U_CONNECT, U_CONNECT_PSK and
// U_VERIFY_PSK on a loopback socket of its own thread, scripted per test, and a LAN discovery
// stub that the test completes by hand.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "comm/local_connection/lc_packet_util.h"
#include "comm/local_connection/local_connection_types.h"
#include "comm/local_connection/local_discovery_search.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "crypto/crypto_context.h"
#include "crypto/shared_key_handshake.h"
#include "support/configuration_access.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk::test {

typedef std::vector<uint8_t> Bytes;
typedef std::chrono::steady_clock Clock;

// Tests on the shared io-service pool: its workers read the configuration.
class LocalTest : public ::testing::Test {
 protected:
  LocalTest() { ConfigurationAccess::markLocated(); }
};

inline constexpr uint32_t CLIENT_PART = 0x01020304;
inline constexpr uint32_t DEVICE_PART = 0x0A0B0C0D;
inline const std::string DEVICE_NAME = "lamp@example.com";

inline LocalConnectionPsk testPsk() {
  LocalConnectionPsk psk;
  for (size_t i = 0; i < 16; ++i) {
    psk.keyId[i] = static_cast<uint8_t>(0xA0 + i);
    psk.key[i] = static_cast<uint8_t>(0x10 + i);
  }
  return psk;
}

inline std::array<uint8_t, 32> testFingerprint() {
  std::array<uint8_t, 32> fp;
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(0xF0 ^ i);
  return fp;
}

// What a device announces of itself when it accepts every way and a fingerprint.
inline PeerCapability deviceCapability() {
  PeerCapability c;
  c.set(0, 0x961, 0x961);
  c.addEncryptionCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
  return c;
}

// A received request of the device's.
struct Received {
  Clock::time_point at;
  Bytes bytes;
  std::shared_ptr<Packet> packet() const {
    Bytes copy = bytes;
    return Packet::create(gsl::span<uint8_t>(copy.data(), copy.size()));
  }
};

// Encodes an answer of the device: the given flags over the request header's, then, with a
// context, the integrity tail.
inline Bytes encodeAnswer(Packet& packet, uint8_t flags, const boost::shared_ptr<CryptoContext>& tail) {
  if (!packet.encode()) return Bytes();
  OBufferOwner* out = packet.getOBuffer();
  out->start()[11] = flags;
  if (tail && tail->insertSharedIntegrity(tail->dataCode, out->start(), out->size()) < 0) return Bytes();
  return Bytes(out->start(), out->end());
}

// A NOTIFY answer (U_CONNECT or a refusal) with optional data and capability.
inline Bytes notifyAnswer(Header::type_t type, uint8_t flags, TSI tsi, uint32_t code, const Bytes& data,
                          const std::optional<PeerCapability>& capability) {
  Packet packet(2, type, tsi, 0, 0);
  (void)packet.insertPayload(std::make_shared<PayloadNotify>(code, data.size(), data.data()));
  if (capability) {
    auto payload = std::make_shared<PayloadCapability>();
    payload->setCapability(*capability);
    (void)packet.insertPayload(payload);
  }
  return encodeAnswer(packet, flags, nullptr);
}

class TestDevice {
 public:
  // Returns the datagrams to answer one request with (empty: silence).
  typedef std::function<std::vector<Bytes>(const Received&, size_t index)> responder_t;

  TestDevice() : socket_(io_), other_(io_) {
    const boost::asio::ip::udp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    socket_.open(boost::asio::ip::udp::v4());
    socket_.bind(loopback);
    other_.open(boost::asio::ip::udp::v4());
    other_.bind(loopback);
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestDevice() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      socket_.close(ignored);
      other_.close(ignored);
    });
    work_.reset();
    thread_.join();
  }
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  void setResponder(responder_t responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
  }
  // Answers go out from a second socket of the device (another port).
  void answerFromOtherPort(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    fromOther_ = on;
  }

  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t count() const { return received().size(); }
  bool waitForCount(size_t n, int ms = 5000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received_.size() >= n; });
  }

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_, [this](const boost::system::error_code& ec,
                                                                             size_t n) {
      if (ec) return;
      Received r{Clock::now(), Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n))};
      responder_t responder;
      size_t index = 0;
      bool fromOther = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = received_.size();
        received_.push_back(r);
        responder = responder_;
        fromOther = fromOther_;
      }
      cv_.notify_all();
      if (responder) {
        for (const Bytes& answer : responder(r, index)) {
          boost::system::error_code ignored;
          (fromOther ? other_ : socket_).send_to(boost::asio::buffer(answer), sender_, 0, ignored);
        }
      }
      receive();
    });
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::socket other_;
  std::array<uint8_t, 2048> buffer_{};
  boost::asio::ip::udp::endpoint sender_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Received> received_;
  responder_t responder_;
  bool fromOther_ = false;
};

// The device side of the pre-shared-key handshake, built from the responder's operations.
class PskResponder {
 public:
  enum class Fault { NONE, WRONG_ECHO, CAPABILITY_BIT8_MASK_ONLY, CAPABILITY_NO_CODE, WRONG_TAIL, TSI_MISMATCH };

  PskResponder() : PskResponder(DEVICE_NAME, testPsk().key) {}
  PskResponder(const std::string& name, const std::array<uint8_t, 16>& key) : context_(CryptoContext::create()) {
    EXPECT_TRUE(context_->initUtrelkSharedKey(false, name, key));
  }

  // Set before the device is armed.
  Fault fault = Fault::NONE;
  // The NOTIFY code of the U_VERIFY_PSK answer.
  uint32_t verifyCode = 1;

  // The answer to a U_CONNECT_PSK request; empty when the request does not check out.
  Bytes answerConnect(const Received& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Packet> in = request.packet();
    if (!in->verifySharedIntegrity(context_) || !in->readPayloads(context_) || !in->isValid()) return Bytes();
    const auto nonce = LCPacketUtil::getResponderNonce(*in);  // the top-level NONCE: the client's
    if (!nonce) return Bytes();
    handshake_.initiatorNonce = *nonce;
    LCPacketUtil::bytes32_t echo = *nonce;
    if (fault == Fault::WRONG_ECHO) echo[31] ^= 0x01;
    PeerCapability capability = deviceCapability();
    if (fault == Fault::CAPABILITY_BIT8_MASK_ONLY) capability.set(0, 0x961 & ~0x100u, 0x961);
    if (fault == Fault::CAPABILITY_NO_CODE) {
      capability = PeerCapability();
      capability.set(0, 0x961, 0x961);
    }
    TSI tsi = in->tsi();
    tsi.sp = DEVICE_PART;
    if (fault == Fault::TSI_MISMATCH) tsi.cp += 1;
    Packet out(2, LCPacketUtil::U_CONNECT_PSK, tsi, 0, 0);
    auto cap = std::make_shared<PayloadCapability>();
    cap->setCapability(capability);
    (void)out.insertPayload(cap);
    (void)out.insertPayload(LCPacketUtil::createNoncePayload(handshake_.responderNonce));
    (void)out.insertPayload(LCPacketUtil::createVerifyCryptoPayload(context_, handshake_.responderRandom, echo));
    Bytes bytes = encodeAnswer(out, Header::FLAG_RESPONSE, context_);
    if (fault == Fault::WRONG_TAIL && !bytes.empty()) bytes.back() ^= 0x01;
    return bytes;
  }

  // The answer to a U_VERIFY_PSK request; empty when the request does not check out.
  Bytes answerVerify(const Received& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Packet> in = request.packet();
    if (!in->verifySharedIntegrity(context_) || !in->readPayloads(context_) || !in->isValid()) return Bytes();
    const auto random = LCPacketUtil::getEncryptedResponderRandom(*in);
    const auto nonce = LCPacketUtil::getEncryptedInitiatorNonce(*in);
    if (!random || !nonce || !handshake_.validateChallengeInResponder(*nonce)) return Bytes();
    handshake_.initiatorRandom = *random;
    verified_ = true;
    return notifyAnswer(LCPacketUtil::U_VERIFY_PSK, Header::FLAG_RESPONSE, in->tsi(), verifyCode, Bytes(),
                        std::nullopt);
  }

  // The device's data keys once the client's verify came through.
  boost::shared_ptr<CryptoContext> dataContext() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!verified_) return nullptr;
    auto ctx = CryptoContext::create();
    return ctx->initUtrelkSharedKey(false, handshake_) ? ctx : nullptr;
  }

  const boost::shared_ptr<CryptoContext>& handshakeContext() const { return context_; }

 private:
  boost::shared_ptr<CryptoContext> context_;
  mutable std::mutex mutex_;  // the device thread answers, the test reads the keys
  SharedKeyHandshake handshake_;
  bool verified_ = false;
};

// Collects the reports of one attempt. The callback shares the records, so a report that
// comes after the test is done lands somewhere valid.
template <typename Result>
class Reports {
 public:
  std::function<void(Result)> callback() {
    return [state = state_](Result r) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->results.push_back(std::move(r));
      state->at.push_back(Clock::now());
      state->cv.notify_all();
    };
  }
  bool waitForCount(size_t n, int ms = 8000) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->results.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->results.size();
  }
  Result first() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->results.at(0);
  }
  Clock::time_point firstAt() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->at.at(0);
  }
  // Waits for the first report and gives its error; success when it is not an error.
  boost::system::error_code firstError() {
    if (!waitForCount(1)) return trelkError(static_cast<TrelkErrc>(999));  // no report: matches no code
    Result r = first();
    return r.index() == 0 ? std::get<0>(r) : boost::system::error_code();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Result> results;
    std::vector<Clock::time_point> at;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// No second report comes within a short while after the first.
template <typename Result>
void expectNoSecondReport(Reports<Result>& reports, int ms = 300) {
  EXPECT_FALSE(reports.waitForCount(2, ms));
  EXPECT_EQ(1u, reports.count());
}

inline LocalDiscoveredPeer discoveredDevice(const boost::asio::ip::udp::endpoint& endpoint,
                                            std::initializer_list<uint8_t> keys) {
  LocalDiscoveredPeer peer;
  peer.id = DEVICE_NAME;
  peer.type = 1;
  peer.endpoint = endpoint;
  for (uint8_t key : keys) peer.info[key] = "";
  peer.localAddress = boost::asio::ip::make_address("127.0.0.1");
  return peer;
}

inline LocalConnectionOptions connectOptions(bool withPsk, std::chrono::milliseconds interval, int32_t limit) {
  LocalConnectionOptions options;
  options.deviceName = DEVICE_NAME;
  options.fingerprint = testFingerprint();
  options.clientId = std::string("user@example.com");
  options.tsi = CLIENT_PART;
  if (withPsk) options.psk = testPsk();
  options.resendInterval = interval;
  options.retransmissions = limit;
  return options;
}

// The LAN discovery stand-in: it records what it was asked and completes when the test says so.
// Its searches share its records, so a search aborted after the test is done stays sound.
class DiscoveryStub {
 public:
  struct State {
    std::mutex mutex;
    std::string id;
    uint16_t port = 0;
    LocalDiscoverySearch::callback_t callback;
    std::atomic<int> aborts{0};
    // False plays a search whose answer is already on its way when the abort comes.
    std::atomic<bool> completeOnAbort{true};

    // Posts the completion once, as the discovery does.
    void finish(const boost::system::error_code& ec, LocalDiscoveredPeer peer) {
      LocalDiscoverySearch::callback_t cb;
      {
        std::lock_guard<std::mutex> lock(mutex);
        cb = std::move(callback);
        callback = nullptr;
      }
      if (!cb) return;
      boost::asio::post(TrelkIoServiceSingleton::instance(), [cb, ec, peer] { cb(ec, peer); });
    }
  };

  struct Search : LocalDiscoverySearch {
    explicit Search(std::shared_ptr<State> s) : state(std::move(s)) {}
    void abort() override {
      ++state->aborts;
      if (state->completeOnAbort) state->finish(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer());
    }
    std::shared_ptr<State> state;
  };

  LocalDiscoverySearch::starter_t starter() {
    return [state = state_](const std::string& id, uint16_t port, LocalDiscoverySearch::callback_t cb) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->id = id;
      state->port = port;
      state->callback = std::move(cb);
      return std::make_unique<Search>(state);
    };
  }
  void finish(const boost::system::error_code& ec, LocalDiscoveredPeer peer) { state_->finish(ec, std::move(peer)); }
  std::string id() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->id;
  }
  uint16_t port() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->port;
  }
  int aborts() const { return state_->aborts.load(); }
  void completeOnAbort(bool on) { state_->completeOnAbort = on; }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace trelk::test
