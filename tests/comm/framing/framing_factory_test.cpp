/*
 * Creates framings through the factory's four entry points and checks what comes back: the id, the
 * client role, the tag support, the log line and the sequence number the crypto starts at. The
 * fixture's data() builds the connection data from a capability and a number of fake relays, and
 * keeps those relays so that a test can complete a connect by hand. A carrier is chosen some time
 * after the framing is created, so the tests poll framingType before they rely on the choice.
 * Tests that run several cases in a loop empty the shared relay list in each round.
 */
#include "comm/framing/framing_factory.h"

#include <memory>
#include <string>
#include <vector>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/framing/connection_data.h"
#include "comm/framing/framing.h"
#include "comm/framing/probe_peer.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/framing/utrelk_connection.h"
#include "comm/handshake/crypto_helper.h"
#include "crypto/crypto_context.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/fake_relay.h"
#include "support/legacy_device.h"
#include "support/framing_peers.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::FakeRelay;
using Bytes = std::vector<uint8_t>;

// Prints as (11.22.33), the prefix that the expected names and log lines below begin with.
const TSI kTsi{11, 22, 33};

// Fills word 0 of a capability: `bits` holds the values and `mask` says which of them are stated.
// A bit that is set in `bits` but not in `mask` counts as unstated, and the tests expect it to act
// like a clear one.
PeerCapability capabilityOf(uint32_t bits, uint32_t mask) {
  PeerCapability c;
  c.set(0, bits, mask);
  return c;
}

// Bit 5 both set and stated, the one combination for which the tests below expect tags.
const PeerCapability kTags = capabilityOf(1u << 5, 1u << 5);

class FramingFactoryTest : public ::testing::Test {
 protected:
  // Many tests wait for a line in the captured log, so the default module's trace output has to be
  // on before a framing is created.
  void SetUp() override { (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__); }
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }

  // Each relay goes both into the fallbacks and to the end of relays_, so the test works on the
  // same object as the framing. The list is appended to, not replaced: a second call in one test
  // leaves the earlier relays in front unless relays_ is cleared first.
  std::unique_ptr<ConnectionData> data(const PeerCapability& capability, size_t relays = 0) {
    auto d = std::make_unique<ConnectionData>(test::mirroredCrypto(true));
    d->tsi = kTsi;
    d->capability = capability;
    for (size_t i = 0; i < relays; ++i) {
      auto r = boost::make_shared<FakeRelay>();
      relays_.push_back(r);
      d->fallbacks.insert(r);
    }
    return d;
  }

  // Completes the first relay's connect and waits until the framing has chosen it.
  void connectRelay(const std::shared_ptr<Framing>& framing) {
    // The connect is completed only after the framing has started it, and the framing takes note
    // of the completion later, hence a wait on either side of the call.
    ASSERT_TRUE(test::waitUntil([&] { return relays_[0]->connectStarted(); }, 5000));
    ASSERT_TRUE(relays_[0]->completeConnect(FakeRelay::code(0)));
    ASSERT_TRUE(test::waitUntil([&] { return framing->framingType() == Framing::CONNECT_RELAY; }, 5000));
  }

  std::vector<boost::shared_ptr<FakeRelay>> relays_;
  test::ScopedConfigurationLocated located_;
  test::ScopedCaptureLog log_;
};

TEST(FramingFactoryIdTest, TheIdIsThePrintedTsiAndTheName) {
  struct Case {
    TSI tsi;
    const char* name;
    std::string id;
  };
  // An empty and a null name both leave out the separating space, while a name of one space is
  // kept and gives two at the end. The fourth case holds the largest 32-bit and 64-bit values, so
  // a signed or narrowed print would show as -1 or a smaller number.
  const std::vector<Case> cases = {
      {TSI{1, 2, 3}, "lamp", "(1.2.3) lamp"},
      {TSI{1, 2, 3}, "", "(1.2.3)"},
      {TSI{1, 2, 3}, nullptr, "(1.2.3)"},
      {TSI{0xFFFFFFFFu, 0, 0xFFFFFFFFFFFFFFFFull}, "a b", "(4294967295.0.18446744073709551615) a b"},
      {TSI{}, " ", "(0.0.0)  "},
  };
  for (const Case& k : cases) EXPECT_EQ(k.id, FramingFactory::makeId(k.tsi, k.name));
}

// Without a fallback relay both creators return null, even for a peer that supports tags, and log
// the relay count as fb=0. The null name on the server side also shows that the log prefix then
// ends after the TSI.
TEST_F(FramingFactoryTest, ARelayFramingNeedsRelays) {
  auto d = data(kTags);
  EXPECT_FALSE(FramingFactory::createClientFraming(*d, "lamp"));
  EXPECT_TRUE(log_->waitFor("(11.22.33) lamp No Transceiver created: fb=0"));
  EXPECT_FALSE(FramingFactory::createServerFraming(*d, nullptr));
  EXPECT_TRUE(log_->waitFor("(11.22.33) No Transceiver created: fb=0"));
}

TEST_F(FramingFactoryTest, TheRelayCarrierSupportsTagsOnlyForATagPeer) {
  struct Case {
    PeerCapability capability;
    bool tags;
  };
  // Bit 5 set and stated; stated clear; set but unstated; unstated.
  const std::vector<Case> cases = {{kTags, true},
                                   {capabilityOf(0, 1u << 5), false},
                                   {capabilityOf(1u << 5, 0), false},
                                   {PeerCapability(), false}};
  for (const Case& k : cases) {
    // Three of the four rounds expect the same "no tags" line, so one left over from an earlier
    // round would satisfy the wait.
    log_->clear();
    // connectRelay completes relays_[0], which must be the relay of this round.
    relays_.clear();
    auto d = data(k.capability, 1);
    std::shared_ptr<Framing> framing = FramingFactory::createClientFraming(*d, "lamp");
    ASSERT_TRUE(framing);
    EXPECT_TRUE(framing->clientRole());
    EXPECT_EQ("(11.22.33) lamp", framing->name());
    EXPECT_TRUE(log_->waitFor(std::string("(11.22.33) lamp Connecting using Standard Framing with ") +
                              (k.tags ? "TAGs" : "no tags") + " and TCP"));
    connectRelay(framing);
    EXPECT_EQ(k.tags, framing->isTagSupported());
    EXPECT_EQ(Framing::CLOSED, framing->framingClose());
  }
}

// The unstated capability gives the same "no tags" line as on the client side; what differs is
// clientRole, which is false here.
TEST_F(FramingFactoryTest, TheServerFramingIsTheRelayFramingWithoutTheClientRole) {
  auto d = data(PeerCapability(), 1);
  std::shared_ptr<Framing> framing = FramingFactory::createServerFraming(*d, "lamp");
  ASSERT_TRUE(framing);
  EXPECT_FALSE(framing->clientRole());
  EXPECT_TRUE(log_->waitFor("(11.22.33) lamp Connecting using Standard Framing with no tags and TCP"));
  connectRelay(framing);
  EXPECT_FALSE(framing->isTagSupported());
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
}

TEST_F(FramingFactoryTest, AMicroFramingStartsItsPacketsAtSequenceThree) {
  test::ProbePeer device;
  auto d = data(PeerCapability());
  // A start value far from 3, so that the 3 found in the packet must have been set while the
  // framing was created.
  d->crypto->setSequence(500);
  std::shared_ptr<Framing> framing =
      FramingFactory::createMicroFraming(*d, "lamp", TransceiverUDP::create("(11.22.33) lamp", false, device.endpoint()));
  ASSERT_TRUE(framing);
  EXPECT_TRUE(framing->clientRole());
  EXPECT_TRUE(log_->waitFor("(11.22.33) lamp Connecting using Standard Framing with possibly direct connection and fallback"));
  ASSERT_TRUE(test::waitUntil([&] { return framing->framingType() == Framing::CONNECT_UDP_LAN; }, 5000));
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  OBuffer out(const_cast<uint8_t*>(hello.data()), hello.size());
  // Moves the position over the five bytes already in place, so that send takes them as content.
  out.iSkip(hello.size());
  ASSERT_EQ(Framing::SUCCESS, framing->send(out, 0, false, Framing::Payloads()));
  Bytes datagram;
  test::UdpEndpoint from;
  ASSERT_TRUE(device.receive(datagram, from, 5000));
  const test::Opened first = test::openDatagram(datagram, true);
  ASSERT_TRUE(first.ok);
  // The first packet carries 3 itself: it is the first number used, not the last one before it.
  EXPECT_EQ(3, first.sequence);
  EXPECT_EQ(0, first.tag);
  EXPECT_EQ(hello, first.data);
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
}

TEST_F(FramingFactoryTest, ARelayCarrierGoesBesideTheDirectOneOnlyForATagPeer) {
  struct Case {
    PeerCapability capability;
    size_t relays;
    bool relayCarrier;
  };
  // The relay carrier needs both a stated tag bit and at least one relay. Two relays do not help a
  // peer without the bit, and the last case has the bit but nothing to connect to.
  const std::vector<Case> cases = {{kTags, 2, true},
                                   {capabilityOf(0, 1u << 5), 2, false},
                                   {capabilityOf(1u << 5, 0), 2, false},
                                   {PeerCapability(), 2, false},
                                   {kTags, 0, false}};
  for (const Case& k : cases) {
    relays_.clear();
    test::ProbePeer device;
    auto d = data(k.capability, k.relays);
    std::shared_ptr<Framing> framing = FramingFactory::createMicroFraming(
        *d, "lamp", TransceiverUDP::create("(11.22.33) lamp", false, device.endpoint()));
    ASSERT_TRUE(framing);
    // Read before the test has sent anything, so it is still the start value.
    EXPECT_EQ(3, d->crypto->sequence());
    ASSERT_TRUE(test::waitUntil([&] { return framing->framingType() == Framing::CONNECT_UDP_LAN; }, 5000));
    if (k.relayCarrier) {
      // Either sign shows that the framing took the relay up. A relay may already be stopped when
      // the test looks, because the direct carrier has been chosen by then.
      for (const auto& r : relays_) EXPECT_TRUE(test::waitUntil([&] { return r->connectStarted() || r->stops() > 0; }, 5000));
    } else {
      // Looked at after the direct carrier was chosen, so that an untouched relay means more than
      // a framing that has not begun. With no relays the loop checks nothing.
      for (const auto& r : relays_) EXPECT_FALSE(r->connectStarted() || r->stops() > 0);
    }
    EXPECT_EQ(Framing::CLOSED, framing->framingClose());
  }
}

TEST_F(FramingFactoryTest, ALegacyDeviceGetsTheLocalFraming) {
  test::LegacyDevice device(test::LegacyDevice::echo());
  auto connection = std::make_shared<UTrelkConnection>("legacy");
  // The connection is opened before it is handed over, since the framing is expected to be usable
  // at once, with no wait for a choice.
  ASSERT_TRUE(connection->connectLocal(device.endpoint()));
  std::shared_ptr<Framing> framing = FramingFactory::createLocalMicroFraming(connection, kTsi, "lamp");
  ASSERT_TRUE(framing);
  EXPECT_EQ(Framing::CONNECT_LOCAL_LEGACY, framing->framingType());
  EXPECT_EQ("(11.22.33) lamp", framing->name());
  EXPECT_TRUE(framing->clientRole());
  EXPECT_TRUE(log_->waitFor("(11.22.33) lamp Connecting using Local Micro Framing"));
  uint8_t buffer[16] = {'p', 'i', 'n', 'g'};
  size_t received = 0;
  // One buffer serves both ways: 4 is the length of the request in it, 16 the room for the answer.
  // The echo brings the same 4 bytes back.
  EXPECT_EQ(Framing::SUCCESS, framing->sendRecv(buffer, sizeof buffer, 4, received, 2000, 500));
  EXPECT_EQ(4u, received);
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
  // Closing the framing also closes the connection it was given, though the test still holds a
  // share of it.
  EXPECT_FALSE(connection->isOpen());
}

}  // namespace
}  // namespace trelk
