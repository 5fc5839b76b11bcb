#include <vector>

#include <gtest/gtest.h>

#include "stream_fake.h"
#include "support/truncation.h"

namespace {

using trelk::test::fakePlatform;

class StreamWindowCodec : public ::testing::Test {
 protected:
  void SetUp() override { fakePlatform().reset(); }
};

trelk_win_info header(uint8_t type, uint32_t seq, uint32_t ack) {
  trelk_win_info w{};
  w.type = type;
  w.version = 1;
  w.idCP = 0x0102;
  w.idSP = 0x0304;
  w.seq = seq;
  w.ack = ack;
  return w;
}

std::vector<uint8_t> encode(const trelk_win_info& w) {
  uint8_t out[TRELK_WIN_MAX_LENGTH];
  uint16_t length = 0;
  EXPECT_TRUE(trelk_stream_encode_window(&w, out, &length));
  return std::vector<uint8_t>(out, out + length);
}

const std::vector<uint8_t> kSyn = {0x80, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x0a,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x05, 0x78, 0x00, 0x10,
                                   0x04, 0xb0, 0x00, 0x08, 0x00, 0x05, 0x01, 0x2c};
const std::vector<uint8_t> kAck = {0x10, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00,
                                   0x00, 0x0b, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x05};
const std::vector<uint8_t> kFinAck = {0x50, 0x01, 0x01, 0x02, 0x03, 0x04, 0x00,
                                      0x00, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x0c};

TEST_F(StreamWindowCodec, GoldenBytes) {
  trelk_win_info syn = header(TRELK_WIN_SYN, 10, 0);
  syn.recvPacketSize = 1400;
  syn.recvWinSize = 16;
  syn.xmitPacketSize = 1200;
  syn.xmitWinSize = 8;
  syn.maxRetrans = 5;
  syn.timeoutMsec = 300;
  syn.enableWSRF = 1;
  syn.enableSACK = 1;
  EXPECT_EQ(encode(syn), kSyn);

  trelk_win_info ack = header(TRELK_WIN_ACK, 11, 30);
  ack.advertisedWindow = 5;
  EXPECT_EQ(encode(ack), kAck);

  EXPECT_EQ(encode(header(TRELK_WIN_FIN_ACK, 42, 12)), kFinAck);
}

TEST_F(StreamWindowCodec, SynSizesSwapSides) {
  trelk_win_info w{};
  ASSERT_TRUE(trelk_stream_read_window(kSyn.data(), static_cast<uint16_t>(kSyn.size()), &w));
  EXPECT_EQ(w.type, TRELK_WIN_SYN);
  EXPECT_EQ(w.version, 1);
  EXPECT_EQ(w.idCP, 0x0102);
  EXPECT_EQ(w.idSP, 0x0304);
  EXPECT_EQ(w.seq, 10u);
  // The sender's receive sizes are what this side may transmit, and the other way round.
  EXPECT_EQ(w.xmitPacketSize, 1400);
  EXPECT_EQ(w.xmitWinSize, 16);
  EXPECT_EQ(w.recvPacketSize, 1200);
  EXPECT_EQ(w.recvWinSize, 8);
  EXPECT_EQ(w.maxRetrans, 5);
  EXPECT_EQ(w.timeoutMsec, 300);
  EXPECT_EQ(w.enableWSRF, 1);
  EXPECT_EQ(w.enableSACK, 1);
  EXPECT_EQ(fakePlatform().countLog("WSRF: Enabled by peer"), 1u);
  EXPECT_EQ(fakePlatform().countLog("SACK: Enabled by peer"), 1u);
}

TEST_F(StreamWindowCodec, AckAndFinDecode) {
  trelk_win_info w{};
  w.advertisedWindow = 77;
  ASSERT_TRUE(trelk_stream_read_window(kFinAck.data(), static_cast<uint16_t>(kFinAck.size()), &w));
  EXPECT_EQ(w.type, TRELK_WIN_FIN_ACK);
  EXPECT_EQ(w.seq, 42u);
  EXPECT_EQ(w.ack, 12u);
  EXPECT_EQ(w.advertisedWindow, 77) << "a field the type does not carry stays as it was";

  ASSERT_TRUE(trelk_stream_read_window(kAck.data(), static_cast<uint16_t>(kAck.size()), &w));
  EXPECT_EQ(w.seq, 11u);
  EXPECT_EQ(w.ack, 30u);
  EXPECT_EQ(w.advertisedWindow, 5);
}

// Every cut-off window fails and leaves the caller's record untouched.
TEST_F(StreamWindowCodec, EveryTruncatedPrefixFails) {
  for (const auto* whole : {&kSyn, &kAck, &kFinAck}) {
    trelk::test::expectEveryPrefixFails(*whole, [](const trelk::IBuffer& in) {
      trelk_win_info w{};
      w.seq = 0xdeadbeef;
      const bool ok = trelk_stream_read_window(in.start(), static_cast<uint16_t>(in.end() - in.start()), &w);
      EXPECT_EQ(w.seq, 0xdeadbeefu);
      return ok;
    });
  }
}

TEST_F(StreamWindowCodec, ShortOrTypeZeroWindowsFail) {
  trelk_win_info w{};
  EXPECT_FALSE(trelk_stream_read_window(kAck.data(), 15, &w));
  EXPECT_FALSE(trelk_stream_read_window(kAck.data(), 14, &w));
  EXPECT_FALSE(trelk_stream_read_window(kSyn.data(), 27, &w));
  EXPECT_EQ(fakePlatform().countLog("failed to read window"), 0u);
  std::vector<uint8_t> zero = kFinAck;
  zero[0] = 0;
  EXPECT_FALSE(trelk_stream_read_window(zero.data(), static_cast<uint16_t>(zero.size()), &w));
  EXPECT_EQ(fakePlatform().countLog("failed to read window"), 1u);
  EXPECT_FALSE(trelk_stream_read_window(nullptr, 28, &w));
}

TEST_F(StreamWindowCodec, ResetAnswerAndPayloadLengths) {
  trelk_win_info received = header(TRELK_WIN_ACK, 100, 50);
  trelk_win_info reply{};
  trelk_stream_make_rst_response_window(&received, &reply);
  EXPECT_EQ(reply.type, TRELK_WIN_RST);
  EXPECT_EQ(reply.version, 1);
  EXPECT_EQ(reply.idCP, received.idCP);
  EXPECT_EQ(reply.idSP, received.idSP);
  EXPECT_EQ(reply.seq, 50u);
  EXPECT_EQ(reply.ack, 101u);
  EXPECT_EQ(encode(reply).size(), 14u);

  EXPECT_EQ(trelk_stream_window_payload_length(&received), 20);
  trelk_win_info synAck = header(TRELK_WIN_SYN_ACK, 30, 11);
  EXPECT_EQ(trelk_stream_window_payload_length(&synAck), 32);
  trelk_win_info fin = header(TRELK_WIN_FIN_ACK, 1, 1);
  EXPECT_EQ(trelk_stream_window_payload_length(&fin), 18);
}

TEST_F(StreamWindowCodec, RoundTripOfEveryType) {
  for (uint8_t type : {TRELK_WIN_ACK, TRELK_WIN_RST, TRELK_WIN_FIN_ACK, TRELK_WIN_SYN, TRELK_WIN_SYN_ACK}) {
    SCOPED_TRACE(static_cast<int>(type));
    trelk_win_info w = header(type, 0xfedcba98, 0x01234567);
    w.advertisedWindow = type == TRELK_WIN_ACK ? 9 : 0;
    if ((type & TRELK_WIN_SYN) != 0) {
      w.recvPacketSize = 1;
      w.recvWinSize = 2;
      w.xmitPacketSize = 3;
      w.xmitWinSize = 4;
      w.maxRetrans = 5;
      w.timeoutMsec = 6;
      w.enableSACK = 1;
    }
    const auto bytes = encode(w);
    trelk_win_info back{};
    ASSERT_TRUE(trelk_stream_read_window(bytes.data(), static_cast<uint16_t>(bytes.size()), &back));
    EXPECT_EQ(back.type, w.type);
    EXPECT_EQ(back.seq, w.seq);
    EXPECT_EQ(back.ack, w.ack);
    EXPECT_EQ(back.advertisedWindow, w.advertisedWindow);
    EXPECT_EQ(back.recvPacketSize, w.xmitPacketSize);
    EXPECT_EQ(back.xmitWinSize, w.recvWinSize);
    EXPECT_EQ(back.enableSACK, w.enableSACK);
    EXPECT_EQ(back.enableWSRF, 0);
  }
}

}  // namespace
