#pragma once
// A client framing and the device's framing, both PacketFraming over their own UDP transceivers
// on loopback, talking through a LossyUdpProxy that captures every datagram. Their data keys are
// mirrored from one pre-shared key (client side and device side of the same scheme).
//
//     test::FramingPeers peers;            // faults off
//     ASSERT_TRUE(peers.waitChosen(2000));
//     peers.proxy.dropNext(test::LossyUdpProxy::TO_SERVER, 2);
//     peers.client->sendRecv(...);
//
// FramingPeers(FramingPeers::kDirect) joins the two framings as DirectFramings does, without the
// proxy: it is then made but never started.
#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>
#include <boost/asio/ip/address.hpp>
#include <gsl/span>
#include <gtest/gtest.h>

#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/packet/ipx_data.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "crypto/crypto_context.h"
#include "framework/net/udp_socket.h"
#include "support/lossy_udp_proxy.h"
#include "support/thread_registry.h"
#include "support/udp_queue.h"
#include "util/buffer.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {

// The data-phase helper of one side of a connection keyed by the test's pre-shared key.
inline std::shared_ptr<CryptoHelper> mirroredCrypto(bool clientSide) {
  const std::array<uint8_t, 16> key{{0x4b, 0x65, 0x79, 0x20, 0x6f, 0x66, 0x20, 0x74, 0x68, 0x65, 0x20, 0x74,
                                     0x65, 0x73, 0x74, 0x73}};
  CryptoHelper::ContextPtr context = CryptoContext::create();
  EXPECT_TRUE(context->initUtrelkSharedKey(clientSide, "framing-peer", key));
  return CryptoHelper::createHelper(context, TSI{0x1111, 0x2222, 0x3333}, 2);
}

// Sends the bytes as one packet on tag.
inline Framing::result_t sendBytes(Framing& framing, const std::vector<uint8_t>& bytes, uint16_t tag = 0,
                                   bool internal = false) {
  OBuffer out(bytes.data(), bytes.size());
  out.iSkip(bytes.size());
  return framing.send(out, tag, internal, std::shared_ptr<Payload>());
}

// What one captured datagram carried, read with the receiving side's keys.
struct Opened {
  bool ok = false;
  uint16_t tag = 0;
  uint16_t sequence = 0;
  uint8_t retransmission = 0;
  std::vector<uint8_t> data;
};

// towardDevice: read with the device's keys (a datagram the client sent), else the client's.
inline Opened openDatagram(const std::vector<uint8_t>& bytes, bool towardDevice) {
  Opened o;
  std::vector<uint8_t> copy(bytes);
  std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(copy.data(), copy.size()));
  if (!packet->isHeaderValid()) return o;
  o.tag = packet->tag();
  o.sequence = packet->sequence();
  o.retransmission = packet->getHeaderRetrans();
  std::shared_ptr<CryptoHelper> helper = mirroredCrypto(!towardDevice);
  if (!helper->decryptOne(packet)) return o;
  auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
  if (!crypto || !crypto->getData()) return o;
  o.data = *crypto->getData();
  o.ok = true;
  return o;
}

// Plays the device's side of request/response exchanges on a framing: every received packet on
// tag 0 is answered with reply(request) under the request's sequence number, until destroyed.
class FramingResponder {
 public:
  typedef std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> Reply;

  FramingResponder(std::shared_ptr<Framing> framing, Reply reply)
      : framing_(std::move(framing)), reply_(std::move(reply)), thread_([this] { run(); }) {}
  ~FramingResponder() {
    stop_ = true;
    thread_.join();
  }
  size_t answered() const { return answered_; }

 private:
  void run() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      IBuffer in(buffer.data(), buffer.size());
      uint16_t tag = 0;
      uint16_t sequence = 0;
      // Short waits: the destructor's stop is seen soon.
      const Framing::result_t r = framing_->recv(in, tag, 20, &sequence);
      if (r == Framing::CLOSED) return;
      if (r != Framing::SUCCESS || tag != 0) continue;
      const std::vector<uint8_t> answer = reply_(std::vector<uint8_t>(buffer.begin(), buffer.begin() + in.used()));
      OBuffer out(answer.data(), answer.size());
      out.iSkip(answer.size());
      uint16_t used = 0;
      if (framing_->sendWithSeq(out, 0, &sequence, 0, used) == Framing::SUCCESS) ++answered_;
    }
  }

  std::shared_ptr<Framing> framing_;
  Reply reply_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

// A client framing and a device framing whose transceivers punch through to each other on
// loopback, as two peers that know each other's address do: no proxy in between.
struct DirectFramings {
  typedef boost::asio::ip::udp::endpoint Endpoint;

  static DirectFramings make(std::shared_ptr<Clock> clock = realClock()) {
    const std::shared_ptr<udp::socket> clientSocket = loopbackSocket();
    const std::shared_ptr<udp::socket> deviceSocket = loopbackSocket();
    const Endpoint clientEnd = loopbackEndpoint(*clientSocket);
    const Endpoint deviceEnd = loopbackEndpoint(*deviceSocket);
    const uint32_t rendezvousId = 0x64d1;
    DirectFramings d;
    d.clientTr = TransceiverUDP::createOnSocket("(client)", clientSocket, rendezvousId, true, IPXdata(),
                                                IPXdata(deviceEnd, deviceEnd, 0), configurationSettings(), clock);
    d.deviceTr = TransceiverUDP::createOnSocket("(device)", deviceSocket, rendezvousId, true, IPXdata(),
                                                IPXdata(clientEnd, clientEnd, 0), configurationSettings(), clock);
    d.client = PacketFraming::create("(client)", true, mirroredCrypto(true), d.clientTr, nullptr, nullptr, clock);
    d.device = PacketFraming::create("(device)", false, mirroredCrypto(false), d.deviceTr, nullptr, nullptr, clock);
    return d;
  }

  std::shared_ptr<TransceiverUDP> clientTr;
  std::shared_ptr<TransceiverUDP> deviceTr;
  std::shared_ptr<PacketFraming> client;
  std::shared_ptr<PacketFraming> device;

 private:
  static std::shared_ptr<udp::socket> loopbackSocket() {
    auto s = std::make_shared<udp::socket>(TrelkIoServiceSingleton::instance());
    boost::system::error_code ec;
    s->open_ipv4(ec);
    if (!ec) s->bind_port(0, ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
  }
  static Endpoint loopbackEndpoint(const udp::socket& s) {
    boost::system::error_code ec;
    return Endpoint(boost::asio::ip::address_v4::loopback(), s.local_endpoint(ec).port());
  }
};

class FramingPeers {
 public:
  typedef boost::asio::ip::udp::endpoint Endpoint;

  // clientTarget: the address the client's transceiver is given for the proxy (any form that
  // reaches 127.0.0.1). Both framings run on `clock`.
  explicit FramingPeers(uint32_t seed = 1, const std::string& clientTarget = "127.0.0.1",
                        bool tags = true, std::shared_ptr<Clock> clock = realClock())
      : proxy(seed) {
    clientTr = TransceiverUDP::create("(client)", tags,
                                      Endpoint(boost::asio::ip::make_address(clientTarget), proxy.clientSide().port()));
    deviceTr = TransceiverUDP::create("(device)", tags, proxy.serverSide());
    proxy.start(clientTr->localEndpoint(), deviceTr->localEndpoint());
    client = PacketFraming::create("(client)", true, mirroredCrypto(true), clientTr, nullptr,
                                   nullptr, clock);
    device = PacketFraming::create("(device)", false, mirroredCrypto(false), deviceTr, nullptr,
                                   nullptr, clock);
  }
  enum Direct { kDirect };
  explicit FramingPeers(Direct, std::shared_ptr<Clock> clock = realClock()) {
    DirectFramings pair = DirectFramings::make(std::move(clock));
    clientTr = std::move(pair.clientTr);
    deviceTr = std::move(pair.deviceTr);
    client = std::move(pair.client);
    device = std::move(pair.device);
  }
  ~FramingPeers() {
    // Closed before the proxy goes, so nothing sends into a socket that is gone.
    client.reset();
    device.reset();
  }

  // True once neither framing's socket holds a datagram it has not read, waiting at most `ms`.
  bool waitSocketsRead(int ms) const {
    return waitUntil(
        [&] {
          return udpReceiveQueued(clientTr->localEndpoint().port()) == 0 &&
                 udpReceiveQueued(deviceTr->localEndpoint().port()) == 0;
        },
        ms);
  }
  // Both framings have chosen their UDP carrier.
  bool waitChosen(int ms) {
    return waitUntil([&] { return client->isUnique() && device->isUnique(); }, ms);
  }

  LossyUdpProxy proxy;  // idle on a direct pair
  std::shared_ptr<TransceiverUDP> clientTr;
  std::shared_ptr<TransceiverUDP> deviceTr;
  std::shared_ptr<PacketFraming> client;
  std::shared_ptr<PacketFraming> device;
};

}  // namespace test
}  // namespace trelk
