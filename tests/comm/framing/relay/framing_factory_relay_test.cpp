// The factory's framings over real relay connections to a test gateway, beside a UDP carrier
// that runs a hole punching: with a peer that never answers, or with a device that punches back.
#include "comm/framing/framing_factory.h"

#include <memory>
#include <vector>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/fallback/fallback_manager.h"
#include "comm/framing/connection_data.h"
#include "comm/framing/framing.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/probe_peer.h"
#include "comm/framing/transceiver_udp.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/fallback_test_util.h"
#include "support/framing_peers.h"
#include "support/manual_clock.h"
#include "support/recording_relay.h"
#include "support/relay_gateway.h"

namespace trelk {
namespace {

using test::RecordingRelay;
using test::RelayGateway;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRendezvousId = 4711;

PeerCapability capabilityOf(uint32_t bits, uint32_t mask) {
  PeerCapability c;
  c.set(0, bits, mask);
  return c;
}

class FramingFactoryRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::ConfigurationAccess::impl().item(configkey::rendezvousTimeout).setFromString("1000"));
    (void)Log::enableEnum(Log::FRAMING, LogMask::TRACE, __FILE__, __LINE__);
    (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
  }
  void TearDown() override {
    manager_.stop();
    test::ConfigurationAccess::resetToDefaults();
  }

  // Connect data with two relays to the gateway.
  std::unique_ptr<ConnectionData> data(const PeerCapability& capability, const RelayGateway& gateway) {
    auto d = std::make_unique<ConnectionData>(test::mirroredCrypto(true));
    d->tsi = TSI{11, 22, 33};
    d->capability = capability;
    for (uint8_t id : {0xA0, 0xC0}) {
      auto relay = boost::make_shared<RecordingRelay>(
          manager_.createFallbackConnectionTCP(test::plainContext(gateway.endpoint(), test::fbGwId(id))));
      relays_.push_back(relay);
      d->fallbacks.insert(relay);
    }
    return d;
  }
  // The client's UDP carrier: a hole punching from a socket of its own towards `peer`.
  static std::shared_ptr<TransceiverUDP> holePunchingTo(
      const test::UdpEndpoint& peer, std::shared_ptr<udp::socket> socket = test::boundSocket(),
      std::shared_ptr<Clock> clock = realClock()) {
    return TransceiverUDP::createOnSocket("(11.22.33) lamp", socket, kRendezvousId, true, IPXdata(),
                                          IPXdata(peer, peer, 0), configurationSettings(),
                                          std::move(clock));
  }

  test::ScopedConfigurationLocated located_;
  test::ScopedCaptureLog log_;
  FallbackManager manager_{"R", 1};
  std::vector<boost::shared_ptr<RecordingRelay>> relays_;
};

TEST_F(FramingFactoryRelayTest, WhenTheHolePunchingFailsTheRelayCarriesTheConnection) {
  RelayGateway gateway({});
  test::ProbePeer silent;
  auto clock = std::make_shared<test::ManualClock>();
  const test::ManualClockSweep sweep(clock);
  auto d = data(capabilityOf(1u << 5, 1u << 5), gateway);
  d->clock = clock;
  std::shared_ptr<Framing> framing = FramingFactory::createMicroFraming(
      *d, "lamp", holePunchingTo(silent.endpoint(), test::boundSocket(), clock));
  ASSERT_TRUE(framing);
  // The hole punching fails at its second.
  clock->advance(1000);
  // The gateway's answer marks the relay as the device's TCP fallback.
  ASSERT_TRUE(test::waitUntil([&] { return framing->framingType() == Framing::CONNECT_RELAY_MICRO_TCP; }, 10000));
  EXPECT_TRUE(framing->isTagSupported());
  EXPECT_TRUE(log_->waitFor("(11.22.33) lamp Sent UDT_OK via TCP"));
  // The first packet on the relay that won is UDT_OK, protected, on tag 3, with sequence 3.
  std::vector<Bytes> writes;
  for (const auto& r : relays_) {
    if (!r->writes().empty()) writes = r->writes();
  }
  ASSERT_FALSE(writes.empty());
  const test::Opened first = test::openDatagram(writes[0], true);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(3, first.tag);
  EXPECT_EQ(3, first.sequence);
  EXPECT_EQ((Bytes{0, 0, 0, 1}), first.data);
  EXPECT_GE(gateway.accepted(), 1u);
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
}

TEST_F(FramingFactoryRelayTest, AHolePunchingThatWorksWinsAndTheRelaysAreClosed) {
  RelayGateway gateway({});
  // The device punches back from its own socket; its framing answers the client's requests.
  auto clientSocket = test::boundSocket();
  auto deviceSocket = test::boundSocket();
  const test::UdpEndpoint clientEnd = test::loopback(test::portOf(clientSocket));
  auto deviceTr = TransceiverUDP::createOnSocket("(device)", deviceSocket, kRendezvousId, true, IPXdata(),
                                                 IPXdata(clientEnd, clientEnd, 0));
  auto device = PacketFraming::create("(device)", false, test::mirroredCrypto(false), deviceTr, nullptr, nullptr);
  auto d = data(capabilityOf(1u << 5, 1u << 5), gateway);
  std::shared_ptr<Framing> framing = FramingFactory::createMicroFraming(
      *d, "lamp", holePunchingTo(test::loopback(test::portOf(deviceSocket)), clientSocket));
  ASSERT_TRUE(framing);
  ASSERT_TRUE(test::waitUntil([&] { return framing->framingType() == Framing::CONNECT_UDP_P2P; }, 5000));
  for (const auto& r : relays_) EXPECT_TRUE(test::waitUntil([&] { return r->isClosed(); }, 5000));
  test::FramingResponder responder(device, [](const std::vector<uint8_t>& request) { return request; });
  uint8_t buffer[16] = {'p', 'i', 'n', 'g'};
  size_t received = 0;
  ASSERT_EQ(Framing::SUCCESS, framing->sendRecv(buffer, sizeof buffer, 4, received, 3000, 500));
  EXPECT_EQ(4u, received);
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
  device.reset();
}

TEST_F(FramingFactoryRelayTest, APeerWithoutTagsNeverReachesTheGateway) {
  // Bit 5 stated clear; set in the value bits only; not stated at all.
  for (const PeerCapability& capability : {capabilityOf(0, 1u << 5), capabilityOf(1u << 5, 0), PeerCapability()}) {
    relays_.clear();
    RelayGateway gateway({});
    test::ProbePeer silent;
    auto clock = std::make_shared<test::ManualClock>();
    const test::ManualClockSweep sweep(clock);
    auto d = data(capability, gateway);
    d->clock = clock;
    std::shared_ptr<Framing> framing = FramingFactory::createMicroFraming(
        *d, "lamp", holePunchingTo(silent.endpoint(), test::boundSocket(), clock));
    ASSERT_TRUE(framing);
    // Without the relay the failed hole punching (its time-out a second) ends the connect.
    clock->advance(1000);
    ASSERT_TRUE(test::waitUntil([&] { return framing->isClosed(); }, 10000));
    EXPECT_EQ(0u, gateway.accepted());
    for (const auto& r : relays_) EXPECT_TRUE(r->writes().empty());
  }
}

}  // namespace
}  // namespace trelk
