#pragma once
// A small encoded DATA packet for carrier tests: its nonce bytes all hold `fill`, and so does
// its sequence number.
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"

namespace trelk {
namespace test {

inline std::shared_ptr<Packet> dataPacket(uint8_t fill) {
  auto packet = std::make_shared<Packet>(2, Header::DATA, TSI{1, 2, 3}, fill, 0);
  std::vector<uint8_t> bytes(8, fill);
  EXPECT_TRUE(packet->insertPayload(std::make_shared<PayloadNonce>(bytes.size(), bytes.data())));
  EXPECT_TRUE(packet->encode());
  return packet;
}

}  // namespace test
}  // namespace trelk
