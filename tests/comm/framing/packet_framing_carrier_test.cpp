// The packet framing over carriers driven by the test: which carrier it keeps, what it sends on
// it, what it does with what arrives, and the one statistics message of the connect.
#include "comm/framing/packet_framing.h"

#include <chrono>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_stream.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/fake_transceiver.h"
#include "support/framing_peers.h"
#include "support/manual_clock.h"
#include "support/statistics_recorder.h"
#include "support/thread_registry.h"
#include "support/transition_table.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::FakeTransceiver;
using test::sendBytes;
using test::waitUntil;

// A default-constructed error_code means success, so passing this to completeConnect() makes the
// carrier's connect succeed.
const boost::system::error_code kOk;

// A packet from the device to the client on tag, as it comes out of the device's carrier.
std::vector<uint8_t> fromDevice(CryptoHelper& device, const std::vector<uint8_t>& data, uint16_t tag) {
  std::shared_ptr<Packet> p = device.encryptPacket(data.data(), data.size(), tag);
  const OBufferOwner* out = p->getOBuffer();
  return std::vector<uint8_t>(out->start(), out->start() + out->used());
}

// Decodes what the framing has sent on this carrier so far, in sending order, so that tests can
// compare tags and plain data instead of encrypted bytes.
std::vector<test::Opened> opened(const FakeTransceiver& t) {
  std::vector<test::Opened> out;
  for (const std::vector<uint8_t>& bytes : t.sent()) out.push_back(test::openDatagram(bytes, true));
  return out;
}

class PacketFramingCarrierTest : public ::testing::Test {
 protected:
  // gtest calls this before the fixture's members are destroyed, so the configuration is reset
  // while located_ still exists.
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }

  std::shared_ptr<PacketFraming> make(std::shared_ptr<FakeTransceiver> udp, std::shared_ptr<FakeTransceiver> relay,
                                      std::shared_ptr<Clock> clock = realClock()) {
    // The framing gets the mirroredCrypto(true) side and the fixture's device the false side,
    // which is why each can open what the other encrypts. Either carrier may be null. Tests about
    // time-outs pass a manual clock; the others run on the real one.
    return PacketFraming::create("(f)", true, test::mirroredCrypto(true), udp, relay, statistics.client(),
                                 std::move(clock));
  }
  // Report number index (from 0) has arrived with this type and connection type.
  void expectReport(size_t index, uint8_t type, uint8_t connectionType) {
    // Reports arrive asynchronously, so this waits until index + 1 of them exist before reading
    // that entry. A fatal failure here leaves only this helper, and the calling test carries on.
    // In these tests type 4 goes with a chosen carrier, and type 5 with connection type 0 means
    // that the connect ended without one.
    ASSERT_TRUE(statistics.waitForCount(index + 1, 2000));
    const StatisticsReport r = statistics.reports()[index];
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(connectionType, r.connectionType);
  }
  // The framing has taken one of its carriers.
  static bool chosen(const PacketFraming& f) { return f.state() == PacketFraming::State::DATA; }

  // Declared first, so it is constructed before the recorder and the device helper and destroyed
  // after them.
  test::ScopedConfigurationLocated located_;
  test::StatisticsRecorder statistics;
  std::shared_ptr<CryptoHelper> device = test::mirroredCrypto(false);
};

TEST_F(PacketFramingCarrierTest, UdpFirstIsChosenAndTheRelayClosed) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_LAN);
  auto relay = FakeTransceiver::create(FramingCodes::CONNECT_RELAY);
  auto f = make(udp, relay);
  EXPECT_EQ(FramingCodes::CONNECT_NONE, f->framingType());
  // Until a carrier is chosen a send is answered with SEND_BUSY, not with a failure, so the caller
  // can try again. After a failed connect the answer is SEND_FAIL instead.
  EXPECT_EQ(Framing::SEND_BUSY, sendBytes(*f, {1}, 0, false));
  ASSERT_TRUE(udp->completeConnect(kOk));
  ASSERT_TRUE(waitUntil([&] { return chosen(*f); }, 2000));
  EXPECT_EQ(FramingCodes::CONNECT_UDP_LAN, f->framingType());
  EXPECT_TRUE(f->isUnique());
  EXPECT_EQ(1, relay->closes());
  // The relay was closed when UDP was chosen, yet its connect can still succeed afterwards. The
  // framing must then close it a second time, which is why the count goes from 1 to 2, and must
  // neither send on it nor change its choice.
  ASSERT_TRUE(relay->completeConnect(kOk));
  EXPECT_TRUE(waitUntil([&] { return relay->closes() == 2; }, 2000));
  EXPECT_TRUE(relay->sent().empty());
  EXPECT_EQ(FramingCodes::CONNECT_UDP_LAN, f->framingType());
  expectReport(0, 4, 1);
}

TEST_F(PacketFramingCarrierTest, RelayFirstIsChosenOnlyWhenUdpFailsAndSaysSoFirst) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_P2P);
  auto relay = FakeTransceiver::create(FramingCodes::CONNECT_RELAY);
  auto f = make(udp, relay);
  ASSERT_TRUE(relay->completeConnect(kOk));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong choice
  EXPECT_FALSE(chosen(*f));
  EXPECT_EQ(0, relay->closes());
  // The relay is connected by now, but the framing still holds it back while UDP may succeed, so
  // sends stay busy.
  EXPECT_EQ(Framing::SEND_BUSY, sendBytes(*f, {1}, 0, false));
  ASSERT_TRUE(udp->completeConnect(FakeTransceiver::failure()));
  ASSERT_TRUE(waitUntil([&] { return chosen(*f); }, 2000));
  EXPECT_EQ(FramingCodes::CONNECT_RELAY, f->framingType());
  // The choice shows before the handler that made it closes the failed carrier, after its lock.
  EXPECT_TRUE(waitUntil([&] { return udp->closes() == 1; }, 2000));
  EXPECT_EQ(1, udp->closes());
  ASSERT_EQ(Framing::SUCCESS, sendBytes(*f, {7, 8}, 0, false));
  const std::vector<test::Opened> sent = opened(*relay);
  // The device must learn of the switch to the relay before any data reaches it there, so UDT_OK
  // comes first on the control tag and the caller's packet second on tag 0. A control command is
  // four bytes with its code in the last one.
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(PacketFraming::kControlTag, sent[0].tag);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, PacketFraming::UDT_OK}), sent[0].data);
  EXPECT_EQ(0, sent[1].tag);
  EXPECT_EQ((std::vector<uint8_t>{7, 8}), sent[1].data);
  expectReport(0, 4, 4);
}

// UDP wins even when the relay connected earlier, as long as it has not failed. The relay's empty
// send list shows that no UDT_OK went out on it: that command belongs to a real fallback only.
TEST_F(PacketFramingCarrierTest, RelayFirstThenUdpConnects) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_P2P);
  auto relay = FakeTransceiver::create(FramingCodes::CONNECT_RELAY);
  auto f = make(udp, relay);
  ASSERT_TRUE(relay->completeConnect(kOk));
  ASSERT_TRUE(udp->completeConnect(kOk));
  ASSERT_TRUE(waitUntil([&] { return chosen(*f); }, 2000));
  EXPECT_EQ(FramingCodes::CONNECT_UDP_P2P, f->framingType());
  EXPECT_TRUE(waitUntil([&] { return relay->closes() >= 1; }, 2000));
  EXPECT_TRUE(relay->sent().empty());
  EXPECT_EQ(0, udp->closes());
  expectReport(0, 4, 2);
}

TEST_F(PacketFramingCarrierTest, NothingWithinFifteenSecondsFailsOnceAndClosesLateCarriers) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_P2P);
  auto relay = FakeTransceiver::create(FramingCodes::CONNECT_RELAY);
  auto clock = std::make_shared<test::ManualClock>();
  auto f = make(udp, relay, clock);
  // The manual clock pins the limit exactly: at 14999 ms the framing is still connecting, and one
  // more millisecond closes it. The waitUntil() after it only gives the handler real time to run.
  clock->advance(14999);
  EXPECT_FALSE(f->isClosed());
  EXPECT_EQ(PacketFraming::State::CONNECTING, f->state());
  clock->advance(1);
  ASSERT_TRUE(waitUntil([&] { return f->isClosed(); }, 2000));
  EXPECT_EQ(PacketFraming::State::CLOSED, f->state());
  expectReport(0, 5, 0);
  EXPECT_EQ(Framing::SEND_FAIL, sendBytes(*f, {1}, 0, false));

  // The time-out may already have closed the relay, so the late connect is judged by an increase
  // over this count and not by a fixed number.
  const int relayCloses = relay->closes();
  ASSERT_TRUE(relay->completeConnect(kOk));
  ASSERT_TRUE(udp->completeConnect(kOk));
  EXPECT_TRUE(waitUntil([&] { return relay->closes() > relayCloses && udp->closes() >= 1; }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong choice
  EXPECT_EQ(FramingCodes::CONNECT_NONE, f->framingType());
  EXPECT_TRUE(f->isClosed());
  // Still the single failure report: carriers that connect after the time-out must not add a
  // second one or turn the result into a success.
  EXPECT_EQ(1u, statistics.reports().size());
}

TEST_F(PacketFramingCarrierTest, StatisticsConnectionTypeFollowsTheCarrierKind) {
  struct Case {
    FramingCodes::connect_t kind;
    uint8_t reported;
  };
  const Case cases[] = {{FramingCodes::CONNECT_UDP_P2P, 2},
                        {FramingCodes::CONNECT_UDP_LAN, 1},
                        {FramingCodes::CONNECT_RELAY, 4},
                        {FramingCodes::CONNECT_RELAY_MICRO_TCP, 4}};
  // The recorder is shared by all cases and keeps earlier reports, so each case reads the next
  // index. This also relies on a framing that goes away at the end of its round adding no report
  // of its own.
  size_t n = 0;
  for (const Case& c : cases) {
    auto carrier = FakeTransceiver::create(c.kind);
    // Every kind is passed in the UDP position, the relay kinds too, so the reported value has to
    // come from the carrier's own framing type and not from the position it was given in.
    auto f = make(carrier, nullptr);
    ASSERT_TRUE(carrier->completeConnect(kOk));
    SCOPED_TRACE(c.kind);
    expectReport(n++, 4, c.reported);
  }
}

TEST_F(PacketFramingCarrierTest, NoCarrierAtAllIsClosedAtOnce) {
  auto f = make(nullptr, nullptr);
  // No wait is needed here: with nothing to connect, create() already returns a closed framing. It
  // still sends its one failure report, and recv() answers CLOSED instead of NONE_AVAIL.
  EXPECT_TRUE(f->isClosed());
  expectReport(0, 5, 0);
  EXPECT_EQ(Framing::SEND_FAIL, sendBytes(*f, {1}, 0, false));
  std::vector<uint8_t> b(10);
  IBuffer in(b.data(), b.size());
  uint16_t tag = 0;
  EXPECT_EQ(Framing::CLOSED, f->recv(in, tag, 100, nullptr));
}

TEST_F(PacketFramingCarrierTest, BothCarriersFailing) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_P2P);
  auto relay = FakeTransceiver::create(FramingCodes::CONNECT_RELAY);
  auto f = make(udp, relay);
  ASSERT_TRUE(udp->completeConnect(FakeTransceiver::failure()));
  ASSERT_TRUE(relay->completeConnect(FakeTransceiver::failure()));
  ASSERT_TRUE(waitUntil([&] { return f->isClosed(); }, 2000));
  expectReport(0, 5, 0);
}

// Closing during the connect counts as a failed connect and gives the report 5/0. The carrier is
// closed once by framingClose() and again when its connect succeeds late, and that success must
// not reopen the framing.
TEST_F(PacketFramingCarrierTest, ClosedWhileConnectingTakesNoLateCarrier) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_LAN);
  auto f = make(udp, nullptr);
  EXPECT_EQ(Framing::CLOSED, f->framingClose());
  EXPECT_TRUE(f->isClosed());
  EXPECT_EQ(1, udp->closes());
  ASSERT_TRUE(udp->completeConnect(kOk));
  EXPECT_TRUE(waitUntil([&] { return udp->closes() == 2; }, 2000));
  EXPECT_EQ(FramingCodes::CONNECT_NONE, f->framingType());
  EXPECT_TRUE(f->isClosed());
  expectReport(0, 5, 0);
  // Leaves time for a wrong second report to arrive; without the pause the count below could pass
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1u, statistics.reports().size());
}

TEST_F(PacketFramingCarrierTest, ReleasingTheLastOwnerClosesEverything) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_LAN);
  std::weak_ptr<PacketFraming> weak;
  {
    auto f = make(udp, nullptr);
    ASSERT_TRUE(udp->completeConnect(kOk));
    // Waiting for receiving() makes sure that a receive is outstanding when the last owner goes,
    // so the test covers release with an operation still pending.
    ASSERT_TRUE(waitUntil([&] { return chosen(*f) && udp->receiving(); }, 2000));
    weak = f;
  }
  // Checked without waiting: the carrier must be closed by the time the owner's scope ends. The
  // framing object itself may live a little longer, which is why its expiry is polled.
  EXPECT_GE(udp->closes(), 1);
  // The closed carrier completes the receive, and nothing else holds the framing.
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 2000));
  EXPECT_EQ(1u, opened(*udp).size());  // UDT_CLOSED
}

TEST_F(PacketFramingCarrierTest, ControlCommandsFromTheDeviceAreOnlyLogged) {
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::FRAMING, LogMask::DBG | LogMask::USER1, __FILE__, __LINE__);
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_LAN);
  auto f = make(udp, nullptr);
  ASSERT_TRUE(udp->completeConnect(kOk));
  struct Case {
    std::vector<uint8_t> command;
    const char* line;
  };
  // KEEP_ALIVE is the four-byte code 0 followed by a four-byte counter, here 7. The last entry is
  // too short to hold a code, so its expected line carries no number.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 7}, "bytes: KEEP_ALIVE[7]"},
      {{0, 0, 0, 1}, "bytes: UDT_OK"},
      {{0, 0, 0, 2}, "bytes: UDT_CLOSED"},
      {{0, 0, 0, 3}, "bytes: UDP_CLOSED"},
      {{0, 0, 0, 9}, "unknown control command 9"},
      {{0, 0}, "unknown control command"},
  };
  for (const Case& c : cases) {
    // Each datagram needs a receive outstanding on the carrier, so the test waits for the framing
    // to ask again before it delivers the next one.
    ASSERT_TRUE(waitUntil([&] { return udp->receiving(); }, 2000));
    ASSERT_TRUE(udp->deliver(fromDevice(*device, c.command, PacketFraming::kControlTag)));
    EXPECT_TRUE(log->waitFor(c.line, 2000)) << c.line;
  }
  // Nothing answered, nothing queued, still open.
  ASSERT_TRUE(waitUntil([&] { return udp->receiving(); }, 2000));
  EXPECT_TRUE(udp->sent().empty());
  EXPECT_EQ(Framing::NONE_AVAIL, f->getReceiveStatus(0));
  EXPECT_TRUE(f->isOpen());
}

TEST_F(PacketFramingCarrierTest, BrokenDatagramsAreDroppedAndReceivingGoesOn) {
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::FRAMING, LogMask::ERR, __FILE__, __LINE__);
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_LAN);
  auto f = make(udp, nullptr);
  ASSERT_TRUE(udp->completeConnect(kOk));
  std::vector<uint8_t> good = fromDevice(*device, {1, 2, 3}, 0);
  std::vector<uint8_t> flipped = good;
  // One changed bit in the middle keeps the length right but spoils the content, while the
  // three-byte datagram is too short to be a packet. Neither may end the receive loop.
  flipped[flipped.size() / 2] ^= 0x40;
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{1, 2, 3}, flipped}) {
    ASSERT_TRUE(waitUntil([&] { return udp->receiving(); }, 2000));
    ASSERT_TRUE(udp->deliver(bad));
  }
  EXPECT_TRUE(log->waitFor("(f) error in read - cant parse packet possible a stun rest", 2000));
  ASSERT_TRUE(waitUntil([&] { return udp->receiving(); }, 2000));
  // This is the intact form of the packet just rejected. It must still be accepted, so a dropped
  // datagram may leave nothing behind that makes the genuine one look already received.
  ASSERT_TRUE(udp->deliver(good));
  std::vector<uint8_t> b(10);
  IBuffer in(b.data(), b.size());
  uint16_t tag = 9;
  ASSERT_EQ(Framing::SUCCESS, f->recv(in, tag, 2000, nullptr));
  EXPECT_EQ(3u, in.used());
  EXPECT_EQ(Framing::NONE_AVAIL, f->getReceiveStatus(50));
}

TEST_F(PacketFramingCarrierTest, CarrierRefusingASendStopsTheInputQueue) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_LAN);
  auto f = make(udp, nullptr);
  ASSERT_TRUE(udp->completeConnect(kOk));
  ASSERT_TRUE(waitUntil([&] { return udp->receiving(); }, 2000));
  ASSERT_TRUE(udp->deliver(fromDevice(*device, {4}, 0)));
  // A packet has to be queued before the carrier fails, because the end of the test checks that it
  // can still be read from the stopped queue.
  ASSERT_TRUE(waitUntil([&] { return f->getReceiveStatus(0) == Framing::SUCCESS; }, 2000));
  // A bad tag concerns one packet only.
  EXPECT_EQ(Framing::SEND_FAIL, sendBytes(*f, {1}, 5, false));
  EXPECT_FALSE(f->rcvdQueue()->stopped());
  // Busy is temporary: the caller gets SEND_BUSY and the queue stays open. The carrier error set
  // afterwards is final and stops the queue, so readers do not wait on a dead connection.
  udp->busy = true;
  EXPECT_EQ(Framing::SEND_BUSY, sendBytes(*f, {1}, 0, false));
  udp->busy = false;
  udp->sendResult = 2;
  EXPECT_EQ(Framing::SEND_FAIL, sendBytes(*f, {1}, 0, false));
  EXPECT_TRUE(f->rcvdQueue()->stopped());
  std::vector<uint8_t> b(10);
  IBuffer in(b.data(), b.size());
  uint16_t tag = 0;
  EXPECT_EQ(Framing::SUCCESS, f->recv(in, tag, 0, nullptr));  // what had come is still read
  IBuffer again(b.data(), b.size());
  EXPECT_EQ(Framing::CLOSED, f->recv(again, tag, 1000, nullptr));
}

TEST_F(PacketFramingCarrierTest, KeepAliveGoesOnTheControlTagOnlyWhereTagsAreUnderstood) {
  for (bool tags : {true, false}) {
    auto udp = test::FakeTransceiver::create(FramingCodes::CONNECT_UDP_LAN, tags);
    // The short interval lets the first keep-alive come quickly on the real clock. More may follow
    // before the check, so only the first datagram is examined: code 0, then counter 1. A carrier
    // without tag support gets it on tag 0.
    udp->keepAliveIntervalMs = 50;
    udp->keepAliveTimeOutMs = 400;
    auto f = make(udp, nullptr);
    ASSERT_TRUE(udp->completeConnect(kOk));
    ASSERT_TRUE(waitUntil([&] { return !udp->sent().empty(); }, 2000));
    const test::Opened first = opened(*udp)[0];
    EXPECT_EQ(tags ? PacketFraming::kControlTag : 0, first.tag) << tags;
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}), first.data);
    EXPECT_EQ(tags, f->isTagSupported());
  }
}

TEST_F(PacketFramingCarrierTest, StreamPacketsCarryTheirPayloadBeforeTheData) {
  auto udp = FakeTransceiver::create(FramingCodes::CONNECT_UDP_LAN);
  auto f = make(udp, nullptr);
  ASSERT_TRUE(udp->completeConnect(kOk));
  ASSERT_TRUE(waitUntil([&] { return chosen(*f); }, 2000));
  const std::vector<uint8_t> window{0x10, 1, 0, 5, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2};
  const std::vector<uint8_t> data{1, 2, 3};
  OBuffer out(data.data(), data.size());
  out.iSkip(data.size());
  Framing::Payloads payloads{std::make_shared<PayloadWindow>(window.data(), window.size())};
  // The third argument marks the send as internal. Without it a stream tag is refused, and the
  // single datagram counted below shows that the refused call put nothing on the wire.
  EXPECT_EQ(Framing::SEND_FAIL, f->send(out, 0x1005, false, payloads));  // a stream tag is internal
  ASSERT_EQ(Framing::SUCCESS, f->send(out, 0x1005, true, payloads));
  ASSERT_EQ(1u, udp->sent().size());
  std::vector<uint8_t> bytes = udp->sent()[0];
  std::shared_ptr<Packet> p = Packet::create(gsl::span<uint8_t>(bytes.data(), bytes.size()));
  // Decrypts with a fresh device-side helper instead of the fixture's device, then checks that the
  // window payload comes first, with its bytes unchanged, and that the data sits in the crypto
  // payload.
  ASSERT_TRUE(test::mirroredCrypto(false)->decryptOne(p));
  EXPECT_EQ(0x1005, p->tag());
  ASSERT_GE(p->payloads().size(), 2u);
  EXPECT_EQ(Payload::WINDOW, p->payloads().begin()->get()->type());
  const uint8_t* got = nullptr;
  size_t n = 0;
  auto w = p->payloads().getPayloadTyped<PayloadWindow>(Payload::WINDOW);
  ASSERT_TRUE(w && w->getWindowInfo(got, n));
  EXPECT_EQ(window, std::vector<uint8_t>(got, got + n));
  EXPECT_EQ(data, *p->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO)->getData());
}

TEST_F(PacketFramingCarrierTest, ReliabilityIsTheChosenCarriers) {
  auto relay = FakeTransceiver::create(FramingCodes::CONNECT_RELAY);
  relay->reliable = true;
  auto f = make(nullptr, relay);
  // The relay is reliable from the start, but the framing answers false until it has chosen a
  // carrier, so a caller must not keep an answer obtained while connecting.
  EXPECT_FALSE(f->isReliable());
  ASSERT_TRUE(relay->completeConnect(kOk));
  ASSERT_TRUE(waitUntil([&] { return chosen(*f); }, 2000));
  EXPECT_TRUE(f->isReliable());
}

TEST(PacketFramingStates, TransitionTable) {
  using S = PacketFraming::State;
  // Each row gives a starting state, the event and the resulting state. CLOSED is only ever a
  // target, and no row leads back to an earlier state, so a closed framing is not reused.
  test::expectTransitionTable<S>(
      &PacketFraming::transitionAllowed,
      {{S::CREATED, "CREATED"}, {S::CONNECTING, "CONNECTING"}, {S::DATA, "DATA"}, {S::CLOSED, "CLOSED"}},
      {{S::CREATED, "start", S::CONNECTING},
       {S::CONNECTING, "a carrier chosen", S::DATA},
       {S::CREATED, "no carrier at all", S::CLOSED},
       {S::CONNECTING, "connect failed or closed", S::CLOSED},
       {S::DATA, "receive failed or closed", S::CLOSED}});
}

}  // namespace
}  // namespace trelk
