/*
 * Exercises an endpoint value that is empty or holds a UDP, TCP or websocket endpoint. Equality
 * and ordering follow different rules: equality looks at the kind and its contents, while ordering
 * looks at the address text alone. Channels and connections are held weakly, so the tests keep the
 * owning pointers themselves and drop them to see an endpoint lose its peer. Assignment first
 * compares, and an equal target keeps what it has, including its channel.
 */
#include "util/trelkendpoint.h"

#include <map>
#include <sstream>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace trelk {
namespace {

using boost::asio::ip::make_address;
using Udp = boost::asio::ip::udp::endpoint;
using Tcp = boost::asio::ip::tcp::endpoint;

// Endpoints only compare channel and connection identities, so a stand-in object whose
// lifetime the test controls is enough; the pointer is never dereferenced.
template <class T>
boost::shared_ptr<T> standIn() {
  boost::shared_ptr<int> owner = boost::make_shared<int>(0);
  return boost::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

std::string printed(const Endpoint& e) {
  std::ostringstream os;
  Endpoint::print(os, e);
  return os.str();
}

TEST(Endpoint, Equality) {
  const Udp a(make_address("10.1.2.3"), 4000);
  auto ch1 = standIn<NetworkChannel>();
  auto ch2 = standIn<NetworkChannel>();
  struct Case {
    const char* name;
    Endpoint left, right;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", Endpoint(), Endpoint(), true},
      {"empty and udp", Endpoint(), Endpoint(a), false},
      {"udp and empty", Endpoint(a), Endpoint(), false},
      {"udp channels differ", Endpoint(a, ch1), Endpoint(a, ch2), true},
      {"udp ports differ", Endpoint(a), Endpoint(Udp(a.address(), 4001)), false},
      {"udp addresses differ", Endpoint(a), Endpoint(Udp(make_address("10.1.2.4"), 4000)),
       false},
      {"udp and tcp", Endpoint(a), Endpoint(Tcp(a.address(), a.port())), false},
      {"tcp same", Endpoint(Tcp(a.address(), 1)), Endpoint(Tcp(a.address(), 1)), true},
      {"v4 and mapped v6", Endpoint(a), Endpoint(Udp(make_address("::ffff:10.1.2.3"), 4000)),
       false},
      {"v6 scopes differ", Endpoint(Udp(make_address("fe80::1%1"), 5)),
       Endpoint(Udp(make_address("fe80::1%2"), 5)), false},
      {"v6 same", Endpoint(Udp(make_address("fe80::1%1"), 5)),
       Endpoint(Udp(make_address("fe80::1%1"), 5)), true},
      {"websocket and empty", Endpoint(boost::weak_ptr<WebsocketConnection>(), ch1), Endpoint(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.equal, c.left == c.right);
    // Swapped as well, because the two sides may hold different kinds.
    EXPECT_EQ(c.equal, c.right == c.left);
  }
}

TEST(Endpoint, WebsocketEqualityByIdentity) {
  auto conn1 = standIn<WebsocketConnection>();
  auto conn2 = standIn<WebsocketConnection>();
  auto ch = standIn<NetworkChannel>();
  EXPECT_TRUE(Endpoint(conn1, ch) == Endpoint(conn1, ch));
  EXPECT_FALSE(Endpoint(conn1, ch) == Endpoint(conn2, ch));
  // For websockets the channel counts too: the same connection without a channel is unequal.
  EXPECT_FALSE(Endpoint(conn1, ch) == Endpoint(conn1, boost::weak_ptr<NetworkChannel>()));

  Endpoint gone1(conn1, ch);
  Endpoint gone2(conn2, ch);
  conn1.reset();
  conn2.reset();
  EXPECT_EQ(nullptr, gone1.websocketConnection());
  // Both connections have expired and the channel is the same, so nothing is left to tell the two
  // endpoints apart, although they began with different connections.
  EXPECT_TRUE(gone1 == gone2);
  EXPECT_FALSE(gone1 == Endpoint(Udp()));
}

TEST(Endpoint, AssignmentKeepsAnEqualTarget) {
  const Udp a(make_address("192.0.2.1"), 7);
  auto ch1 = standIn<NetworkChannel>();
  auto ch2 = standIn<NetworkChannel>();
  Endpoint target(a, ch1);
  endpoint::Base* before = target.base();
  target = Endpoint(a, ch2);
  // An unchanged base pointer shows that the held object was not replaced; the target therefore
  // still has ch1, not the ch2 of the assigned value.
  EXPECT_EQ(before, target.base());
  EXPECT_EQ(ch1, target.channel());

  const Endpoint other(Udp(make_address("192.0.2.2"), 7), ch2);
  target = other;
  EXPECT_TRUE(target == other);
  EXPECT_EQ(ch2, target.channel());
  // An unequal value is taken over as a copy of its own, so the contents match while the base
  // objects differ.
  EXPECT_NE(other.base(), target.base());

  target = Endpoint();
  EXPECT_TRUE(target.isEmpty());
  target = Endpoint(Tcp(a.address(), 9));
  EXPECT_EQ("Tcp:192.0.2.1:9", printed(target));

  Endpoint self(a, ch1);
  self = self;
  EXPECT_EQ(ch1, self.channel());
}

TEST(Endpoint, CopiesAreIndependent) {
  auto ch = standIn<NetworkChannel>();
  Endpoint original(Udp(make_address("192.0.2.1"), 7), ch);
  Endpoint copy(original);
  EXPECT_NE(original.base(), copy.base());
  EXPECT_EQ(ch, copy.channel());
  // Changes the address and port of this copy alone, and leaves its channel in place.
  copy.setEndpoint(Udp(make_address("192.0.2.9"), 8));
  EXPECT_EQ("192.0.2.1:7", original.toString());
  EXPECT_EQ("192.0.2.9:8", copy.toString());
  EXPECT_EQ(ch, copy.channel());

  // The clone belongs to the caller; an empty endpoint gives a null pointer instead.
  std::unique_ptr<endpoint::Base> clone = original.copy();
  ASSERT_NE(nullptr, clone);
  EXPECT_TRUE(clone->isEqual(*original.base()));
  EXPECT_TRUE(clone->isSameClass(*original.base()));
  EXPECT_EQ(nullptr, Endpoint().copy());
  EXPECT_TRUE(Endpoint(Endpoint()).isEmpty());
}

TEST(Endpoint, ChannelIsHeldWeakly) {
  auto ch = standIn<NetworkChannel>();
  Endpoint e(Udp(make_address("127.0.0.1"), 1), ch);
  EXPECT_EQ(ch, e.channel());
  ch.reset();
  EXPECT_EQ(nullptr, e.channel());
  EXPECT_EQ(nullptr, Endpoint(Udp()).channel());
  EXPECT_EQ(nullptr, Endpoint(Tcp()).channel());
  EXPECT_EQ(nullptr, Endpoint().channel());
}

TEST(Endpoint, SetEndpoint) {
  const Udp a(make_address("127.0.0.2"), 33);
  Endpoint empty;
  // An empty endpoint becomes a UDP one without a channel. The TCP and websocket endpoints below
  // ignore the same call and keep their contents.
  empty.setEndpoint(a);
  EXPECT_TRUE(empty == Endpoint(a));
  EXPECT_EQ(nullptr, empty.channel());

  Endpoint tcp(Tcp(make_address("127.0.0.3"), 44));
  tcp.setEndpoint(a);
  EXPECT_EQ("127.0.0.3:44", tcp.toString());

  auto conn = standIn<WebsocketConnection>();
  Endpoint ws(conn, boost::weak_ptr<NetworkChannel>());
  ws.setEndpoint(a);
  EXPECT_EQ(conn, ws.websocketConnection());
  EXPECT_EQ(0, ws.port());
}

TEST(Endpoint, TextsAndConversions) {
  const Endpoint v6(Udp(make_address("2001:db8::1"), 443));
  // IPv6 addresses are put in brackets, which keeps the port's colon apart from those of the
  // address.
  EXPECT_EQ("[2001:db8::1]:443", v6.toString());
  EXPECT_EQ("Udp:[2001:db8::1]:443", printed(v6));
  EXPECT_EQ(443, v6.port());
  EXPECT_EQ(Tcp(make_address("2001:db8::1"), 443), v6.endpointTcp());

  const Endpoint tcp(Tcp(make_address("10.0.0.1"), 80));
  EXPECT_EQ(Udp(make_address("10.0.0.1"), 80), tcp.endpointUdp());

  auto conn = standIn<WebsocketConnection>();
  auto ch = standIn<NetworkChannel>();
  const Endpoint ws(conn, ch);
  EXPECT_EQ("websocket: ", printed(ws));
  EXPECT_EQ("", ws.toString());
  EXPECT_EQ(0, ws.port());
  EXPECT_EQ(Udp(make_address("0.0.0.0"), 0), ws.endpointUdp());
  EXPECT_EQ(Tcp(make_address("0.0.0.0"), 0), ws.endpointTcp());
  EXPECT_EQ(ch, ws.channel());
  EXPECT_EQ("", static_cast<endpoint::Websocket*>(ws.base())->address());

  const Endpoint empty;
  EXPECT_EQ("", printed(empty));
  EXPECT_EQ("", empty.toString());
  EXPECT_EQ(0, empty.port());
  EXPECT_EQ(Udp(make_address("0.0.0.0"), 0), empty.endpointUdp());
  EXPECT_EQ(nullptr, empty.websocketConnection());
  EXPECT_EQ(nullptr, empty.base());

  std::ostringstream os;
  Endpoint::print_impl(os, tcp);
  EXPECT_EQ("Tcp:10.0.0.1:80", os.str());
}

TEST(Endpoint, OrdersByText) {
  auto ch = standIn<NetworkChannel>();
  const Endpoint ws(standIn<WebsocketConnection>(), ch);
  const Endpoint a(Udp(make_address("10.0.0.1"), 5));
  const Endpoint b(Udp(make_address("10.0.0.1"), 50));  // "…:5" is a prefix of "…:50"
  const Endpoint c(Udp(make_address("9.0.0.1"), 5));   // '9' sorts after '1'
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(Endpoint() < Endpoint());
  // A websocket and an empty endpoint both have empty text, so neither sorts before the other,
  // even though they are not equal.
  EXPECT_FALSE(ws < Endpoint());
  EXPECT_FALSE(Endpoint() < ws);
  EXPECT_TRUE(Endpoint() < a);

  std::map<Endpoint, int> byEndpoint;
  byEndpoint[c] = 3;
  byEndpoint[a] = 1;
  // The map takes this TCP key as equivalent to a, so the value 1 becomes 2 and no third entry
  // appears.
  byEndpoint[Endpoint(Tcp(make_address("10.0.0.1"), 5))] = 2;  // same text as a
  ASSERT_EQ(2u, byEndpoint.size());
  EXPECT_EQ(2, byEndpoint.begin()->second);
}

}  // namespace
}  // namespace trelk
