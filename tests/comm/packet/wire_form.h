#pragma once
// The checks a payload with a golden wire form passes: built, it is encodable and writes exactly
// those bytes; the chain decoder reads them back into the same class, which writes them again;
// and with too little room an encoder writes nothing and leaves what came before in place.
#include <memory>
#include <typeinfo>

#include <gtest/gtest.h>

#include "payload_bytes.h"

namespace trelk {
namespace test {

inline void expectNoRoomWritesNothing(const Payload& p, size_t size) {
  for (size_t room = 0; room < size; ++room) {
    SCOPED_TRACE(::testing::Message() << "room of " << room);
    OBufferOwner out(room + 3);
    ASSERT_TRUE(out.write(static_cast<uint8_t>(0xEE)) && out.write(static_cast<uint16_t>(0xEEEE)));
    EXPECT_FALSE(p.encode(out));
    EXPECT_EQ(3u, out.used());
  }
}

// The received payload, DECODED and consuming every byte; null when none came back.
inline std::shared_ptr<Payload> expectReadBack(const Bytes& wire) {
  size_t used = 0;
  std::shared_ptr<Payload> back = decodeOne(wire, &used);
  EXPECT_TRUE(back);
  if (!back) return back;
  EXPECT_EQ(wire.size(), used);
  EXPECT_EQ(Payload::DECODED, back->state());
  EXPECT_EQ(wire, encoded(*back));
  expectNoRoomWritesNothing(*back, wire.size());
  return back;
}

inline std::shared_ptr<Payload> expectWireForm(const Payload& built, const Bytes& wire) {
  EXPECT_EQ(Payload::ENCODABLE, built.state());
  EXPECT_EQ(wire.size(), built.length());
  EXPECT_EQ(wire, encoded(built));
  expectNoRoomWritesNothing(built, wire.size());
  std::shared_ptr<Payload> back = expectReadBack(wire);
  if (back) {
    EXPECT_EQ(typeid(built), typeid(*back));
  }
  return back;
}

}  // namespace test
}  // namespace trelk
