/*
 * Checks the payloads that carry network addresses: their wire bytes, their behaviour on short or
 * overlong bodies, their getters and their printed and logged text. Addresses travel as 4 IPv4
 * bytes and a 2-byte port, so several cases deal with IPv6 endpoints that have no such form. Built
 * payloads go through encoded and decodeOne and back again, while hand-made bodies enter at
 * decodeOne directly. Tests that look at log output first set up a capture and then switch the
 * channels on.
 */
#include "comm/packet/payload_address.h"

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/packet/payloads.h"
#include "payload_bytes.h"
#include "support/capture_log.h"

namespace trelk {
namespace {

using test::Bytes;
using test::counting;
using test::decodeOne;
using test::encoded;
using test::printed;

typedef boost::asio::ip::tcp::endpoint Tcp;
typedef boost::asio::ip::udp::endpoint Udp;

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

// Fills the id by decoding SIZE consecutive byte values, so gatewayId(0) prints as 00 01 02 and so
// on. Different start values give ids that a mix-up would reveal.
GatewayConnectionId gatewayId(uint8_t first) {
  const Bytes bytes = counting(first, GatewayConnectionId::SIZE);
  GatewayConnectionId id;
  const IBuffer in(bytes);
  EXPECT_TRUE(id.decode(in));
  return id;
}

TEST(PayloadAddress, BuiltPayloads) {
  const GatewayConnectionId id = gatewayId(0x10);
  const Bytes extra = {0xAA, 0xBB};
  struct Case {
    const char* name;
    std::shared_ptr<Payload> payload;
    uint8_t flags;
    Bytes wire;
  };
  const Case cases[] = {
      {"EP from a mapped address", std::make_shared<PayloadEP>(Tcp(ip("::ffff:10.0.0.1"), 80)), 0x80,
       {0x39, 0x80, 0x00, 0x0A, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x50}},
      {"EP from UDP", std::make_shared<PayloadEP>(Udp(ip("192.168.1.2"), 5566)), 0x80,
       {0x39, 0x80, 0x00, 0x0A, 0xC0, 0xA8, 0x01, 0x02, 0x15, 0xBE}},
      {"EP without IPv4 form", std::make_shared<PayloadEP>(Tcp(ip("2001:db8::1"), 9)), 0x80,
       {0x39, 0x80, 0x00, 0x0A, 0, 0, 0, 0, 0x00, 0x09}},
      {"IPX with an IPv6 private endpoint",
       std::make_shared<PayloadIPX>(IPXdata(Udp(ip("fe80::1"), 4000), Udp(ip("198.51.100.1"), 5000), 0x27),
                                    extra.data(), extra.size()),
       0x00,
       test::concat({{0x35, 0x00, 0x00, 0x13},
                     {0, 0, 0, 0, 0x0F, 0xA0},           // private: address 0, port kept
                     {0xC6, 0x33, 0x64, 0x01, 0x13, 0x88},  // global
                     {0x27},                              // type byte, flags included
                     extra})},
      {"IPX without extra", std::make_shared<PayloadIPX>(IPXdata(), nullptr, 5), 0x00,
       {0x35, 0x00, 0x00, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"GW", std::make_shared<PayloadGW>(Tcp(ip("198.51.100.9"), 443), 0x01020304, id), 0x00,
       test::concat({{0x38, 0x00, 0x00, 0x22, 0xC6, 0x33, 0x64, 0x09, 0x01, 0xBB, 1, 2, 3, 4},
                     id.bytes()})},
      // Read back, it lacks the id a received GW must have.
      {"GW without id", std::make_shared<PayloadGW>(Tcp(ip("10.1.1.1"), 8080)), 0x00,
       {0x38, 0x00, 0x00, 0x0E, 0x0A, 0x01, 0x01, 0x01, 0x1F, 0x90, 0, 0, 0, 0}},
      {"GWWS with an empty URL", std::make_shared<PayloadGWWS>("", 5, id), 0x80,
       test::concat({{0x49, 0x80, 0x00, 0x1E, 0x00, 0x00, 0, 0, 0, 5}, id.bytes()})},
      {"GWWS", std::make_shared<PayloadGWWS>("ws://g", 7, id), 0x80,
       test::concat({{0x49, 0x80, 0x00, 0x24, 0x00, 0x06, 'w', 's', ':', '/', '/', 'g', 0, 0, 0, 7},
                     id.bytes()})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Payload::ENCODABLE, c.payload->state());
    EXPECT_EQ(c.flags, c.payload->flags());
    EXPECT_EQ(c.wire.size(), c.payload->length());
    EXPECT_EQ(c.wire, encoded(*c.payload));
    // One byte too few must fail like no room at all, and a partial write has to be taken back, or
    // whatever is encoded next would start in the wrong place.
    for (size_t room = 0; room < c.wire.size(); ++room) {
      OBufferOwner out(room);
      EXPECT_FALSE(c.payload->encode(out));
      EXPECT_EQ(0u, out.used());
    }
    size_t used = 0;
    std::shared_ptr<Payload> back = decodeOne(c.wire, &used);
    ASSERT_TRUE(back);
    EXPECT_EQ(c.wire.size(), used);
    // Compares the dynamic types of the two objects, so it proves that the type byte led to the
    // right class and not just to some payload with equal bytes.
    EXPECT_EQ(typeid(*c.payload), typeid(*back));
    // Length 14 singles out the GW without an id, the one case in the table that can be sent but
    // not read back. A new case of that length would also end up in this branch.
    if (c.payload->length() == 14) {
      EXPECT_EQ(Payload::DECODE_ERROR, back->state());
      continue;
    }
    EXPECT_EQ(Payload::DECODED, back->state());
    EXPECT_EQ(c.wire, encoded(*back));
  }
}

TEST(PayloadAddress, EncodingWarnsOnlyForEndpointsWithoutIPv4Form) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  (void)encoded(PayloadEP(Tcp(ip("::ffff:10.0.0.1"), 80)));
  (void)encoded(PayloadIPX(IPXdata(Udp(ip("fe80::1"), 1), Udp(ip("::1"), 2), 0), nullptr, 0));
  // An absence check proves nothing while entries may still be on their way. Once the marker,
  // logged after the silent encodings, has arrived, a warning from them would be there too. The
  // check must also come before the encodings below, which do warn.
  const std::string marker = "marker after the silent encodings";
  TLOG_ERROR << marker;
  ASSERT_TRUE(cap->waitFor(marker));
  EXPECT_TRUE(cap->absent("Cannot convert address"));
  (void)encoded(PayloadEP(Tcp(ip("2001:db8::1"), 9)));
  EXPECT_TRUE(cap->waitFor("Cannot convert address [2001:db8::1]:9 to an 32bit ipv4 address"));
  (void)encoded(PayloadGW(Tcp(ip("::1"), 9)));
  EXPECT_TRUE(cap->waitFor("Cannot convert address [::1]:9"));
}

TEST(PayloadAddress, ReceivedBodies) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  // The shortest IPX body: two endpoints of 6 bytes each and the type byte, 13 in all. The next
  // case drops the last byte and so loses just the type.
  const Bytes ipx13 = {10, 0, 0, 2, 0x10, 0x00, 203, 0, 113, 7, 0x20, 0x00, 0x84};
  const Bytes ep = {10, 0, 0, 9, 0x00, 0x50};
  const Bytes id = counting(0x40, 20);
  struct Case {
    const char* name;
    uint8_t type;
    Bytes body;
    Payload::state_t state;
    const char* logged;
  };
  // The bodies are cut at different fields to show which step gives up. GW reads its endpoint
  // first, so 5 bytes fail with the EP message, while 6 bytes pass that step and fail with the GW
  // message. A URL length of 0x30 claims 48 bytes where only 26 follow. A null message means the
  // log is not checked.
  const Case cases[] = {
      {"IPX of 13 bytes", Payload::IPX, ipx13, Payload::DECODED, nullptr},
      {"IPX of 12 bytes", Payload::IPX, Bytes(ipx13.begin(), ipx13.end() - 1), Payload::DECODE_ERROR,
       "Can't read IPX"},
      {"EP of 5 bytes", Payload::EP, Bytes(ep.begin(), ep.end() - 1), Payload::DECODE_ERROR,
       "Can't read EP"},
      {"GW of 6 bytes", Payload::GW, ep, Payload::DECODE_ERROR, "Can't read GW"},
      {"GW of 5 bytes", Payload::GW, Bytes(ep.begin(), ep.end() - 1), Payload::DECODE_ERROR,
       "Can't read EP"},
      {"GW of 29 bytes", Payload::GW, test::concat({ep, {0, 0, 0, 1}, Bytes(id.begin(), id.end() - 1)}),
       Payload::DECODE_ERROR, nullptr},
      {"GW of 30 bytes", Payload::GW, test::concat({ep, {0, 0, 0, 1}, id}), Payload::DECODED, nullptr},
      {"GW of 10 bytes", Payload::GW, test::concat({ep, {0, 0, 0, 1}}), Payload::DECODE_ERROR, nullptr},
      {"GWWS URL length past the body", Payload::GWWS, test::concat({{0x00, 0x30, 'w', 's'}, {0, 0, 0, 1}, id}),
       Payload::DECODE_ERROR, "Can't read url"},
      {"GWWS without TSI", Payload::GWWS, {0x00, 0x01, 'w', 0, 0}, Payload::DECODE_ERROR, "Can't read GW"},
      {"GWWS id short", Payload::GWWS, test::concat({{0x00, 0x01, 'w', 0, 0, 0, 1}, Bytes(id.begin(), id.end() - 1)}),
       Payload::DECODE_ERROR, "Can't read GW id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same message, so text left over from an earlier one could satisfy a
    // later check.
    cap->clear();
    // The size is written into a single byte with the upper one fixed at 0, which limits the
    // bodies in this table to 251 bytes.
    const Bytes wire = test::concat({{c.type, 0x00, 0x00, static_cast<uint8_t>(4 + c.body.size())}, c.body});
    size_t used = 0;
    std::shared_ptr<Payload> p = decodeOne(wire, &used);
    ASSERT_TRUE(p);
    // Even a payload that fails to decode uses up its full stated length, so a reader knows where
    // the next one starts.
    EXPECT_EQ(wire.size(), used);
    EXPECT_EQ(c.state, p->state()) << p->stateName();
    if (c.logged != nullptr) {
      EXPECT_TRUE(cap->waitFor(c.logged)) << c.logged;
    }
  }
}

TEST(PayloadAddress, Getters) {
  const Bytes extra = {1, 2, 3};
  const IPXdata data(Udp(ip("10.0.0.2"), 4096), Udp(ip("203.0.113.7"), 8192), 0x84);
  const PayloadIPX ipx(data, extra.data(), extra.size());
  IPXdata got;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  ASSERT_TRUE(ipx.getIPX(&got, &bytes, &n));
  EXPECT_EQ(data.Private(), got.Private());
  EXPECT_EQ(data.Global(), got.Global());
  EXPECT_EQ(0x84, got.typeNAT());
  EXPECT_EQ(extra, Bytes(bytes, bytes + n));
  // Without an extra pointer the data is still copied and n is left alone.
  IPXdata only;
  // A value the getter would not produce for 3 extra bytes, so an unwanted write to n becomes
  // visible.
  n = 77;
  ASSERT_TRUE(ipx.getIPX(&only, nullptr, &n));
  EXPECT_EQ(data.Global(), only.Global());
  EXPECT_EQ(77u, n);
  EXPECT_FALSE(ipx.getIPX(nullptr, &bytes, &n));
  // The cast is needed to choose between the TCP and UDP overloads, as a bare nullptr fits both.
  EXPECT_FALSE(ipx.getEP(static_cast<Tcp*>(nullptr)));

  const PayloadEP ep(Udp(ip("192.168.1.2"), 5566));
  Tcp tcp;
  Udp udp;
  ASSERT_TRUE(ep.getEP(&tcp));
  ASSERT_TRUE(ep.getEP(&udp));
  EXPECT_EQ(Tcp(ip("192.168.1.2"), 5566), tcp);
  EXPECT_EQ(Udp(ip("192.168.1.2"), 5566), udp);
  EXPECT_FALSE(ep.getGW(&tcp, nullptr, nullptr));

  const GatewayConnectionId id = gatewayId(1);
  const PayloadGW gw(Tcp(ip("198.51.100.9"), 443), 99, id);
  uint32_t tsi = 0;
  GatewayConnectionId gotId;
  ASSERT_TRUE(gw.getGW(&tcp, &tsi, &gotId));
  EXPECT_EQ(Tcp(ip("198.51.100.9"), 443), tcp);
  EXPECT_EQ(99u, tsi);
  EXPECT_EQ(id, gotId);
  // The TSI and id outputs may be null when a caller wants only the endpoint. For getGWWS below,
  // the URL pointer is required, and a null one makes the call fail.
  ASSERT_TRUE(gw.getGW(&tcp, nullptr, nullptr));
  ASSERT_TRUE(gw.getEP(&udp));  // a GW is an EP too
  EXPECT_EQ(443, udp.port());

  const PayloadGWWS gwws("wss://relay/ws", 12, id);
  std::string url;
  // Cleared because it still holds 99 from the GW above, which would hide the source of a wrong
  // value.
  tsi = 0;
  GatewayConnectionId wsId;
  ASSERT_TRUE(gwws.getGWWS(&url, &tsi, &wsId));
  EXPECT_EQ("wss://relay/ws", url);
  EXPECT_EQ(12u, tsi);
  EXPECT_EQ(id, wsId);
  EXPECT_FALSE(gwws.getGWWS(nullptr, &tsi, &wsId));

  // The connect answer's reader finds the websocket gateway by type.
  Payloads chain;
  chain.push_back(decodeOne(encoded(gwws)));
  std::shared_ptr<PayloadGWWS> found = chain.getPayloadTyped<PayloadGWWS>(Payload::GWWS);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->getGWWS(&url, nullptr, nullptr));
  EXPECT_EQ("wss://relay/ws", url);
}

TEST(PayloadAddress, Prints) {
  const Bytes secret = {0x5A, 0xC3, 0x99};
  IPXdata data(Udp(ip("10.0.0.2"), 4096), Udp(ip("203.0.113.7"), 8192), 0x04);
  data.setNoRendezvous();
  // Of the extra bytes only their number may appear in the text, here extra(3) with l = 17 + 3 =
  // 20. The search for 5a guards against their values being printed in hex.
  const std::string ipx = printed(PayloadIPX(data, secret.data(), secret.size()));
  EXPECT_EQ(
      "---- Payload : IPX l=20 f=- s=ENCODABLE\n"
      "IP's         : private/global: 10.0.0.2:4096/203.0.113.7:8192/ConeNAT no-rendez-vous, extra(3)\n",
      ipx);
  EXPECT_EQ(std::string::npos, ipx.find("5a"));
  EXPECT_EQ("---- Payload : IPX l=17 f=- s=ENCODABLE\nIP's         : private/global: 0.0.0.0:0/0.0.0.0:0/Unknown\n",
            printed(PayloadIPX(IPXdata(), nullptr, 0)));
  EXPECT_EQ("---- Payload : EP l=10 f=O s=ENCODABLE\nendpoint     : 10.0.0.9:80\n",
            printed(PayloadEP(Tcp(ip("10.0.0.9"), 80))));

  const GatewayConnectionId id = gatewayId(0);
  std::ostringstream idText;
  idText << id;
  EXPECT_EQ("---- Payload : GW l=34 f=- s=ENCODABLE\ngateway      : 10.0.0.9:80  tsi: 42 (" + idText.str() + ")\n",
            printed(PayloadGW(Tcp(ip("10.0.0.9"), 80), 42, id)));
  // GWWS prints a single line of its own, without the payload header and without a line break at
  // the end, unlike the other types here.
  EXPECT_EQ("Payload GW WS url: wss://g tsi: 3 gwID " + idText.str(), printed(PayloadGWWS("wss://g", 3, id)));
}

TEST(PayloadAddress, GwwsLogsWhatItRead) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  const GatewayConnectionId id = gatewayId(0);
  (void)decodeOne(encoded(PayloadGWWS("wss://g", 3, id)));
  // Three lines, then all in one.
  EXPECT_TRUE(cap->waitFor("url: wss://g tsi: 3 gwId: GatewayConnectionId 0000:  00 01 02"));
  // Each value is logged once on its own line and once in the combined line, hence 2. The counts
  // are dependable only after the wait above, because the combined line is the last of the four.
  EXPECT_EQ(2u, cap->count("url: wss://g"));
  EXPECT_EQ(2u, cap->count(" tsi: 3"));
  EXPECT_EQ(2u, cap->count(" gwId: GatewayConnectionId 0000:  00 01 02"));
}

TEST(PayloadAddress, ExcessBytesAfterAnEndpoint) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  Log::enableString("protocol.all", __FILE__, __LINE__);
  size_t used = 0;
  // The header claims 12 bytes, but an EP needs only 4 + 6 = 10. The 2 left over are skipped with
  // a log message, and the payload still counts as decoded and uses up 12.
  std::shared_ptr<Payload> p = decodeOne({0x39, 0x80, 0x00, 0x0C, 10, 0, 0, 1, 0, 80, 0xEE, 0xEE}, &used);
  ASSERT_TRUE(p);
  EXPECT_EQ(12u, used);
  EXPECT_EQ(Payload::DECODED, p->state());
  EXPECT_TRUE(cap->waitFor("Excess bytes in payload type 'EP', 2 bytes ignored"));
  EXPECT_TRUE(cap->waitFor("- payload EP: 0x"));
  // Passed on, it would claim two bytes it no longer has: it refuses instead of misaligning.
  OBufferOwner out(64);
  EXPECT_FALSE(p->encode(out));
  EXPECT_EQ(0u, out.used());
}

}  // namespace
}  // namespace trelk
