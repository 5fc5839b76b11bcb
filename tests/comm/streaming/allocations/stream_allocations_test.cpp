// Covers comm/streaming/stream_singleton.cpp (the send segments' and window payloads' free lists,
// the reused payload list) and StreamC::buildAndSendPacket: heap allocations per stream segment
// in steady state, counted with this binary's own operator new.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gsl/span>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/framing/framing_stream_manager.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_stream.h"
#include "comm/streaming/stream_singleton.h"
#include "comm/streaming/streamc.h"
#include "crypto/crypto_context.h"
#include "support/log_levels.h"
#include "support/allocation_count.h"
#include "support/configuration_access.h"
#include "support/manual_clock.h"
#include "support/stream_config.h"
#include "support/streamc_access.h"
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace trelk {
namespace {

using test::AllocationCount;

// The data keys of one side of a connection keyed by a pre-shared key.
std::shared_ptr<CryptoHelper> keyedHelper(bool clientSide) {
  const std::array<uint8_t, 16> key{{0x4b, 0x65, 0x79, 0x20, 0x6f, 0x66, 0x20, 0x74, 0x68, 0x65, 0x20, 0x74,
                                     0x65, 0x73, 0x74, 0x73}};
  CryptoHelper::ContextPtr context = CryptoContext::create();
  EXPECT_TRUE(context->initUtrelkSharedKey(clientSide, "allocations", key));
  return CryptoHelper::createHelper(context, TSI{0x1111, 0x2222, 0x3333}, 2);
}

// A framing that codes every packet as a packet framing does (the data helper's encryptPacket
// on the way out; Packet::create, decryptOne and the stream manager's deliver on the way in) and
// keeps the datagrams in a few reused buffers until the test hands them to the peer, on the
// test's thread. Its own work allocates nothing once warm.
class CodecFraming : public Framing, public std::enable_shared_from_this<CodecFraming> {
 public:
  static constexpr size_t kSlots = 8;
  static constexpr size_t kSlotBytes = 2048;

  CodecFraming(const char* name, bool clientRole, std::shared_ptr<Clock> clock)
      : Framing("Codec", name, clientRole, std::move(clock)), helper_(keyedHelper(clientRole)) {}

  connect_t framingType() const override { return CONNECT_UDP_LAN; }
  bool isTagSupported() const override { return true; }
  int framingState() const override { return 0; }
  result_t framingClose() override { return CLOSED; }

  result_t send(const OBuffer& data, uint16_t tag, bool, const Payloads& payloads) override {
    if (waiting_ == kSlots) return SEND_BUSY;
    extra_.assign(payloads.begin(), payloads.end());
    uint16_t used = 0;
    std::shared_ptr<Packet> packet = helper_->encryptPacket(data.start(), data.used(), tag, extra_, nullptr, 0, used);
    extra_.clear();
    OBufferOwner* out = packet ? packet->getOBuffer() : nullptr;
    if (out == nullptr || out->used() > kSlotBytes) return ERR;
    Slot& slot = slots_[(first_ + waiting_) % kSlots];
    std::memcpy(slot.bytes.data(), out->start(), out->used());
    slot.length = out->used();
    ++waiting_;
    return SUCCESS;
  }

  // Hands every waiting datagram to the peer; how many there were.
  size_t deliverTo(CodecFraming& peer) {
    size_t n = 0;
    while (waiting_ > 0) {
      Slot& slot = slots_[first_];
      first_ = (first_ + 1) % kSlots;
      --waiting_;
      peer.receive(slot.bytes.data(), slot.length);
      ++n;
    }
    return n;
  }

 private:
  struct Slot {
    std::array<uint8_t, kSlotBytes> bytes;
    size_t length = 0;
  };

  void receive(uint8_t* bytes, size_t length) {
    std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(bytes, length));
    if (!packet || !helper_->decryptOne(packet)) return;
    if (std::shared_ptr<FramingStreamManager> manager = getStreamManager()) manager->deliver(shared_from_this(), packet);
  }

  std::shared_ptr<CryptoHelper> helper_;
  Payloads extra_;
  std::array<Slot, kSlots> slots_;
  size_t first_ = 0;
  size_t waiting_ = 0;
};

class StreamAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ConfigurationAccess::markLocated();
    test::ConfigurationAccess::resetToDefaults();
    test::logOnly(LogMask::FATAL | LogMask::ERR);
    a_ = std::make_shared<CodecFraming>("a", true, clock_);
    b_ = std::make_shared<CodecFraming>("b", false, clock_);
  }
  void TearDown() override {
    std::weak_ptr<StreamC> local = local_, peer = peer_;
    if (local_) local_->release();
    if (peer_) peer_->release();
    local_.reset();
    peer_.reset();
    // The released pulses' waits go with the clock's next step, and the streams with them.
    clock_->advance(0);
    EXPECT_TRUE(local.expired());
    EXPECT_TRUE(peer.expired());
    test::ConfigurationAccess::resetToDefaults();
  }

  // Moves the clock on a millisecond at a time, running what falls due, and delivers until
  // nothing waits on either side.
  void pump() {
    for (int i = 0; i < 100; ++i) {
      clock_->advance(1);
      if (a_->deliverTo(*b_) + b_->deliverTo(*a_) == 0) return;
    }
  }

  // A stream from a_ to a passive stream on b_, both open. The passive one is made once the SYN
  // is on its way and takes it before its first pulse: an idle stream's pulse, whose engine has
  // no time-out yet, would run again at once on a clock that does not move.
  void openPair(bool wsrfAndSack = false) {
    std::shared_ptr<FramingStreamConfig> config = test::defaultStreamConfig();
    config->enableWSRF = config->enableSACK = wsrfAndSack ? 1 : 0;
    local_ = StreamC::create(a_, kTag, configurationSettings(), clock_);
    ASSERT_TRUE(local_);
    local_->open(config);
    clock_->advance(1);
    peer_ = test::StreamCAccess::passive(b_, kTag, *config, clock_);
    ASSERT_TRUE(peer_);
    ASSERT_EQ(1u, a_->deliverTo(*b_));
    pump();
    ASSERT_TRUE(local_->isOpen());
    ASSERT_TRUE(peer_->isOpen());
    // One whole segment of the size the two negotiated.
    segment_.assign(test::StreamCAccess::block(*local_).tcb.cfg.xmitPacketSize, 0x5a);
  }

  // One segment from local_ to peer_ and the acknowledgement of its read: the allocations of
  // each of the four steps.
  std::array<size_t, 4> round() {
    size_t sent = 0, received = 0;
    const std::array<size_t, 4> counts{{
        allocationsOf([&] { EXPECT_EQ(Framing::SUCCESS, local_->send(segment_.data(), segment_.size(), sent)); }),
        allocationsOf([&] { EXPECT_EQ(1u, a_->deliverTo(*b_)); }),
        allocationsOf([&] { EXPECT_EQ(Framing::SUCCESS, peer_->recv(buffer_.data(), buffer_.size(), received)); }),
        allocationsOf([&] { EXPECT_EQ(1u, b_->deliverTo(*a_)); }),
    }};
    EXPECT_EQ(segment_.size(), sent);
    EXPECT_EQ(segment_.size(), received);
    return counts;
  }
  template <typename Step>
  static size_t allocationsOf(Step step) {
    AllocationCount count;
    step();
    return count.stop();
  }

  static constexpr uint16_t kTag = 0x1001;
  const std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<CodecFraming> a_;
  std::shared_ptr<CodecFraming> b_;
  std::shared_ptr<StreamC> local_;
  std::shared_ptr<StreamC> peer_;
  std::vector<uint8_t> segment_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(4096);
};

// The most each step of a round may allocate: the segment sent, received, read, and what the
// peer sent (the acknowledgement) received.
struct SteadyRow {
  const char* name;
  bool wsrfAndSack;
  std::array<size_t, 4> most;
};

class StreamSegmentAllocations : public StreamAllocations, public ::testing::WithParamInterface<SteadyRow> {};

TEST_P(StreamSegmentAllocations, OneSegmentAndItsAcknowledgementInSteadyState) {
  openPair(GetParam().wsrfAndSack);
  for (int i = 0; i < 50; ++i) (void)round();
  for (int i = 0; i < 20; ++i) {
    const std::array<size_t, 4> counts = round();
    for (size_t step = 0; step < counts.size(); ++step) {
      EXPECT_LE(counts[step], GetParam().most[step]) << "step " << step << " of round " << i;
    }
  }
}

// Each packet sent: the data helper's packet and its view of the data, the packet's arena, the
// cipher's sealed copy (two); a data packet's encoded bytes besides. Each packet received: its
// arena and the plaintext (two). The segment and the window payload come from their free lists,
// the payload list is this thread's. Without acknowledge-on-receipt the read sends the
// acknowledgement, with it the receipt (before the lists: 9, 8, 8, 8 on the defaults).
INSTANTIATE_TEST_SUITE_P(Configurations, StreamSegmentAllocations,
                         ::testing::Values(SteadyRow{"Defaults", false, {{6, 3, 5, 3}}},
                                           SteadyRow{"WsrfAndSack", true, {{6, 8, 0, 3}}}),
                         [](const ::testing::TestParamInfo<SteadyRow>& info) { return info.param.name; });

TEST_F(StreamAllocations, SegmentsAndWindowsComeBackToTheirListsUntilTheLastStreamGoes) {
  openPair();
  for (int i = 0; i < 5; ++i) (void)round();
  StreamSingleton& registry = StreamSingleton::get();
  EXPECT_GE(registry.sendSegments().pooled(), 1u);
  EXPECT_GE(registry.pooledWindows(), 1u);
  local_->release();
  peer_->release();
  local_.reset();
  peer_.reset();
  clock_->advance(0);
  EXPECT_EQ(0u, registry.sendSegments().pooled());
  EXPECT_EQ(0u, registry.pooledWindows());
}

TEST(BlockPool, ReusesUpToItsBoundAndDropsBlocksTooSmall) {
  BlockPool pool(3 * 100);
  void* lost = pool.take(100);
  pool.give(lost);  // not in use yet: to the heap
  EXPECT_EQ(0u, pool.pooled());

  pool.setInUse(true);
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(pool.take(100));
  for (void* b : blocks) pool.give(b);
  EXPECT_EQ(3u, pool.pooled());  // the fourth went to the heap
  void* again = pool.take(100);
  EXPECT_EQ(blocks[2], again);  // the last one kept comes first
  std::memset(again, 0xA5, 100);
  EXPECT_EQ(2u, pool.pooled());

  // A larger request drops the smaller block it finds.
  void* larger = pool.take(200);
  EXPECT_EQ(1u, pool.pooled());
  std::memset(larger, 0x5A, 200);
  pool.give(larger);
  pool.give(again);
  pool.setInUse(false);
  EXPECT_EQ(0u, pool.pooled());
}

TEST(BlockPool, BlocksAreAlignedForAnyType) {
  BlockPool pool(1024);
  pool.setInUse(true);
  for (size_t size : {1u, 7u, 24u, 1400u}) {
    void* p = pool.take(size);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t)) << size;
    pool.give(p);
  }
  pool.setInUse(false);
}

}  // namespace
}  // namespace trelk
