#pragma once
// Two framings joined in memory. What one sends is coded into a DATA packet (its payloads, then
// the data in a CRYPTO payload of the null data mode, or of AES once set), recorded, and - unless dropped - decoded
// again on the other side and routed as a real framing routes it: stream tags to the peer's
// stream manager, other tags into its input queue. Stream packets reach the peer's streams on the
// peer's executor; other tags are in its input queue when the send returns.
// Header-only: it needs the framing layer, which only that layer's tests link.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/post.hpp>
#include <gsl/span>

#include "comm/framing/framing.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_stream.h"
#include "crypto/crypto_context.h"
#include "util/buffer.h"

namespace trelk {
namespace test {

class MemoryFraming : public Framing, public std::enable_shared_from_this<MemoryFraming> {
 public:
  // One packet as it left this framing.
  struct Sent {
    uint16_t tag = 0;
    std::vector<uint8_t> window;  // the WINDOW payload's bytes, empty without one
    size_t sackPairs = 0;
    size_t dataLength = 0;
    bool dropped = false;
  };

  // Its exchanges and the streams its manager makes run on `clock`.
  static std::shared_ptr<MemoryFraming> create(const char* name, bool clientRole,
                                               std::shared_ptr<Clock> clock = realClock()) {
    return std::shared_ptr<MemoryFraming>(new MemoryFraming(name, clientRole, std::move(clock)));
  }
  // Joins two framings; each refers to the other weakly.
  static void join(const std::shared_ptr<MemoryFraming>& a, const std::shared_ptr<MemoryFraming>& b) {
    a->setPeer(b);
    b->setPeer(a);
  }

  connect_t framingType() const override { return CONNECT_UDP_LAN; }
  bool isTagSupported() const override { return true; }
  bool isReliable() const override { return false; }
  int framingState() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ ? 1 : 0;
  }
  result_t framingClose() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return closeResult_;
      closed_ = true;
    }
    if (std::shared_ptr<FramingStreamManager> manager = existingStreamManager()) {
      manager->stopListen();
      manager->framingClosed();
    }
    rcvdQueue()->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    return closeResult_;
  }

  result_t send(const OBuffer& data, uint16_t tag, bool, const Payloads& payloads) override {
    std::shared_ptr<MemoryFraming> peer;
    Sent record;
    record.tag = tag;
    record.dataLength = data.used();
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sendResult_ != SUCCESS) return sendResult_;
      // The wire outlives the close: what the streams send as they end still arrives.
      peer = peer_.lock();
      for (const std::shared_ptr<Payload>& p : payloads) {
        const uint8_t* bytes = nullptr;
        size_t n = 0;
        if (p->type() == Payload::WINDOW && p->getWindowInfo(bytes, n)) record.window.assign(bytes, bytes + n);
        std::vector<PayloadSack::Range> pairs;
        if (p->type() == Payload::SACK) {
          if (auto sack = std::dynamic_pointer_cast<PayloadSack>(p)) {
            if (sack->getSack(pairs)) record.sackPairs = pairs.size();
          }
        }
      }
      drop = blackHole_ || (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) ||
             (dropIf_ && dropIf_(record));
      record.dropped = drop;
      if (recording_) sent_.push_back(record);
    }
    if (drop || !peer) return SUCCESS;
    std::vector<uint8_t> bytes;
    if (!encode(data, tag, payloads, bytes)) return ERR;
    peer->receive(bytes);
    return SUCCESS;
  }

  // Protects the data with AES-CBC and HMAC-SHA256 from 96 bytes of key material, as a connection
  // after its handshake does; the two framings of a pair take the two roles.
  [[nodiscard]] bool useAes(bool client, const std::vector<uint8_t>& material) {
    CryptoContext::Ptr context = CryptoContext::create();
    if (!context->initUtrelkSharedKey(client, CryptoContext::span(material.data(), material.size()))) return false;
    std::lock_guard<std::mutex> lock(cryptoMutex_);
    context_ = context;
    return true;
  }

  // Checks, decodes and routes one packet by tag.
  void receive(std::vector<uint8_t>& bytes) {
    std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(bytes.data(), bytes.size()));
    {
      std::lock_guard<std::mutex> lock(cryptoMutex_);
      if (context_->verifySharedIntegrity(context_->dataCode, bytes.data(), bytes.size()) < 0) return;
      if (!packet || !packet->readPayloads(context_)) return;
    }
    if ((packet->tag() & 0xF000) == 0x1000) {
      // Posted to this side's executor, as a socket's receive completion would run there: never
      // inside the sender's call, which may hold the sending stream's lock.
      std::weak_ptr<MemoryFraming> weak = weak_from_this();
      boost::asio::post(executor(), [weak, packet]() {
        std::shared_ptr<MemoryFraming> self = weak.lock();
        if (!self) return;
        if (std::shared_ptr<FramingStreamManager> manager = self->getStreamManager()) manager->deliver(self, packet);
      });
      return;
    }
    std::shared_ptr<PayloadCrypto> crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    FramingBuffer b;
    b.tag = packet->tag();
    b.sequence = packet->sequence();
    if (crypto && crypto->getData()) b.bytes = *crypto->getData();
    rcvdQueue()->push(b);
  }

  void setLoss(double loss, uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    loss_ = loss;
    rng_.seed(seed);
  }
  // Every send answers `result` without sending anything; SUCCESS sends again.
  void setSendResult(result_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendResult_ = result;
  }
  // What framingClose answers (CLOSED by default); the framing closes all the same.
  void setCloseResult(result_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeResult_ = result;
  }
  void setBlackHole(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    blackHole_ = on;
  }
  void setDropIf(std::function<bool(const Sent&)> dropIf) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropIf_ = std::move(dropIf);
  }
  void setRecording(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  size_t countSent(uint16_t tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Sent& s : sent_) n += s.tag == tag ? 1 : 0;
    return n;
  }

 private:
  MemoryFraming(const char* name, bool clientRole, std::shared_ptr<Clock> clock)
      : Framing("Memory", name, clientRole, std::move(clock)),
        context_(CryptoContext::createNullCrypto()) {}

  void setPeer(const std::shared_ptr<MemoryFraming>& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_ = peer;
  }

  [[nodiscard]] bool encode(const OBuffer& data, uint16_t tag, const Payloads& payloads,
                            std::vector<uint8_t>& bytes) {
    uint16_t sequence = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sequence = ++sequence_;
    }
    std::lock_guard<std::mutex> lock(cryptoMutex_);
    const CryptoContext::code_t code = context_->dataCode;
    Packet packet(2, Header::DATA, TSI{1, 2, 0}, sequence, tag);
    for (const std::shared_ptr<Payload>& p : payloads) {
      if (!packet.insertPayload(p)) return false;
    }
    std::vector<uint8_t> plain(data.start(), data.start() + data.used());
    auto body = std::make_shared<Buffer>(plain.data(), plain.size());
    if (!packet.insertPayload(std::make_shared<PayloadCrypto>(code, context_, body))) {
      return false;
    }
    if (!packet.encode()) return false;
    OBufferOwner* out = packet.getOBuffer();
    if (out == nullptr) return false;
    bytes.assign(out->start(), out->start() + out->used());
    return context_->insertSharedIntegrity(code, bytes.data(), bytes.size()) > 0;
  }

  mutable std::mutex mutex_;
  std::weak_ptr<MemoryFraming> peer_;
  std::mutex cryptoMutex_;  // the context is used by this side's sends and the peer's deliveries
  CryptoContext::Ptr context_;
  bool closed_ = false;
  result_t sendResult_ = SUCCESS;
  result_t closeResult_ = CLOSED;
  bool blackHole_ = false;
  bool recording_ = true;
  double loss_ = 0;
  std::mt19937 rng_{1};
  std::function<bool(const Sent&)> dropIf_;
  std::vector<Sent> sent_;
  uint16_t sequence_ = 0;
};

}  // namespace test
}  // namespace trelk
