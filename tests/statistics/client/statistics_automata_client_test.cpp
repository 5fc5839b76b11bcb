/*
 * Follows a statistics report from the client message object through the statistics actor and a
 * real UDP channel to a loopback socket owned by the test. The fixture points the first controller
 * port at that socket, a small peer application sends, and the received datagram is decoded twice:
 * by the project's own packet code and by a separate Python script. Tests compare both readings
 * with what was set on the client. Configuration has to be in place before a peer is started, and
 * the cases where a report must be dropped rely on a later report, or on silence, to prove it.
 */
#include "statistics/client/statistics_automata_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_stats.h"
#include "comm/packet/payload_system_info.h"
#include "framework/automata_list.h"
#include "framework/net/peer_application.h"
#include "framework/net/udp_channel.h"
#include "framework/root_automata.h"
#include "statistics/client/statistics_message_client.h"
#include "support/configuration_access.h"
#include "support/json_text.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/thread_registry.h"

namespace trelk {
namespace {

// A loopback UDP socket standing in for the basestation.
class Receiver {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
  // then reads back. On failure the port stays 0 and the test is marked failed.
  Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The next datagram within `ms`; empty when none came.
  std::vector<uint8_t> next(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // Covers both a timeout and a poll error. Callers see an empty vector for either.
    if (::poll(&p, 1, ms) != 1) return {};
    // Larger than any UDP payload over IPv4, so a datagram is not cut short.
    std::vector<uint8_t> bytes(65536);
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

struct NoMessages : NetworkMessageFactory {
  // Gives no message for anything received, as these peers are used for sending.
  boost::shared_ptr<Message> createMessage(const unsigned char*, size_t, Endpoint) override { return nullptr; }
};

class Root : public RootAutomata {
 public:
  Root(Application* app) : RootAutomata(app, AutomataId('C', 0, 0)) {}
  void event(const boost::shared_ptr<Message>&) override {}
};

class Idle : public Automata {
 public:
  Idle(Application* app) : Automata(app, AutomataId('i', 1, 0)) {}
  void event(const boost::shared_ptr<Message>&) override {}
};

// A client peer in small: the root actor with collection, the statistics actor and a UDP
// channel as the network channel (unless told to leave it out).
class StatisticsPeer : public PeerApplication {
 public:
  explicit StatisticsPeer(bool withNetworkChannel = true)
      : PeerApplication("statistics-peer", 0, 2, nullptr, nullptr), withNetworkChannel_(withNetworkChannel) {}
  // Stops while this class's members and overrides still exist, before the base destructor runs.
  ~StatisticsPeer() override { stop(true); }

  boost::shared_ptr<Root> root;
  boost::shared_ptr<StatisticsAutomataClient> statistics;
  boost::shared_ptr<UDPChannel> channel;

 protected:
  bool initRootAutomata(int&) override {
    root = boost::make_shared<Root>(this);
    statistics = StatisticsAutomataClient::create(this);
    // The statistics actor is registered only if the root was accepted; a false result is passed
    // on as a failed initialisation.
    return addAutomata(root) && addAutomata(statistics);
  }
  bool initChannels(int& err) override {
    channel = UDPChannel::create(getAutomataList(), boost::make_shared<NoMessages>());
    if (!addChannel(channel)) return false;
    // The channel is added and initialised in either case. Leaving out this step gives a peer
    // whose channel works but is not set as the network channel, so a test can set it later.
    if (withNetworkChannel_) setNetworkChannel(channel);
    return channel->initialise(err);
  }
  bool initPost(int&) override { return root->initGarbageCollection(); }

 private:
  const bool withNetworkChannel_;
};

// One received STATS packet, read by the codec and by python's struct.
struct Received {
  // Null when no datagram came, so tests assert on it before they use either reading.
  std::shared_ptr<Packet> packet;
  Json::Value reference;
};

std::string here() { return test::testSourcePath("statistics/client"); }

Json::Value decodeWithPython(const std::vector<uint8_t>& bytes) {
  test::TempDir dir;
  const std::string path = (dir / "datagram").string();
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the script opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  int status = -1;
  const std::string text = test::runCommand("python3 " + here() + "/decode_stats_packet.py " + path, status);
  EXPECT_EQ(0, status) << text;
  return test::parseJson(text);
}

Received receive(Receiver& receiver, int ms) {
  std::vector<uint8_t> bytes = receiver.next(ms);
  Received r;
  if (bytes.empty()) return r;
  // The script reads the bytes before Packet gets a writable view of them, so parsing can't affect
  // the reference.
  r.reference = decodeWithPython(bytes);
  r.packet = std::make_shared<Packet>(gsl::span<uint8_t>(bytes.data(), bytes.size()), Endpoint());
  EXPECT_TRUE(r.packet->readPayloads());
  EXPECT_TRUE(r.packet->isValid());
  return r;
}

// Keeps the packet's order, so comparing the result checks the sequence of payloads as well as
// their presence.
std::vector<uint8_t> payloadTypes(const Packet& packet) {
  std::vector<uint8_t> types;
  for (const auto& p : packet.payloads()) types.push_back(p->type());
  return types;
}

class StatisticsAutomataClientTest : public ::testing::Test {
 protected:
  // The receiver is a member and so already bound when its port is written here. It is the first
  // of two ports; a report sent to the second, 9, would not reach it.
  StatisticsAutomataClientTest() {
    set(configkey::controllerUDPPorts, std::to_string(receiver.port()) + ",9");
    set(configkey::automataCleanUpInterval, "10");
    set(configkey::maxAutomataIdleTime, "40");
  }
  ~StatisticsAutomataClientTest() override { test::ConfigurationAccess::resetToDefaults(); }

  static void set(int key, const std::string& value) {
    ASSERT_TRUE(test::ConfigurationAccess::impl().item(key).setFromString(value));
  }
  void start(StatisticsPeer& peer) {
    int err = 0;
    ASSERT_TRUE(peer.initialise(err)) << err;
    ASSERT_TRUE(peer.run());
  }
  std::shared_ptr<StatisticsMessageClient> client(StatisticsPeer& peer, const std::string& device, uint32_t cp) {
    auto c = StatisticsMessageClient::create(device, peer.getAutomataList());
    c->setCPId("u@x");
    c->setConnectionType(0);
    // The client part number comes back as tsiCP() in the received packet, which is how tests tell
    // reports apart.
    c->setTSI(TSI{cp, 0, 0});
    return c;
  }

  // The next datagram is the report of that client part, and no other follows it.
  void expectOnlyReportOf(uint32_t cp) {
    const Received r = receive(receiver, 1000);
    ASSERT_TRUE(r.packet);
    EXPECT_EQ(cp, r.packet->tsiCP());
    // A further 100 ms of silence shows that a report expected to be dropped did not arrive late.
    EXPECT_TRUE(receiver.next(100).empty());
  }

  test::ScopedConfigurationLocated located;
  Receiver receiver;
};

TEST_F(StatisticsAutomataClientTest, StaysRegisteredWhileIdleActorsAreCollected) {
  StatisticsPeer peer;
  start(peer);
  EXPECT_TRUE(peer.statistics->isPersistent());
  // An actor that gets no messages and is not persistent, so it must be collected. The statistics
  // actor gets none here either, which makes its survival meaningful.
  const auto idle = boost::make_shared<Idle>(&peer);
  ASSERT_TRUE(peer.addAutomata(idle));
  const auto begin = std::chrono::steady_clock::now();
  // Three idle limits pass with collection running; the idle probe shows it does run.
  ASSERT_TRUE(test::waitUntil([&] {
    return std::chrono::steady_clock::now() - begin >= std::chrono::milliseconds(3 * 40) && idle->isClosed();
  }, 5000));
  EXPECT_FALSE(peer.getAutomataList()->findAutomata(idle->getAutomataId()));
  // Compares pointers, so the actor found under this id must be the original and not a
  // replacement.
  EXPECT_EQ(peer.statistics, peer.getAutomataList()->findAutomata(AutomataId('d', 1, 0)));
}

TEST_F(StatisticsAutomataClientTest, SendsOneStatsPacketToTheFirstControllerPort) {
  StatisticsPeer peer;
  start(peer);
  // Read before the client is created, so the time measured after the receive is an upper bound
  // for the elapsed time carried in the report.
  const auto begin = std::chrono::steady_clock::now();
  auto c = client(peer, "127.0.0.1", 1234);
  c->sendStatisticsMessage(5);
  const Received r = receive(receiver, 1000);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_TRUE(r.packet);
  const Packet& p = *r.packet;
  EXPECT_EQ(Header::STATS, p.type());
  EXPECT_EQ(1234u, p.tsiCP());
  EXPECT_EQ((std::vector<uint8_t>{Payload::STATS, Payload::SP_ID, Payload::CP_ID, Payload::VERSION,
                                  Payload::CONNECTION_INFO}),
            payloadTypes(p));
  std::shared_ptr<Payload> container;
  EXPECT_EQ(5, std::static_pointer_cast<PayloadStats>(p.getPayload(Payload::STATS, container, 0))->statsTypeCode());
  int subtype = 0;
  std::string id;
  ASSERT_TRUE(p.getPayload(Payload::SP_ID, container, 0)->getSPId(subtype, id));
  EXPECT_EQ(2, subtype);
  EXPECT_EQ("127.0.0.1", id);
  ASSERT_TRUE(p.getPayload(Payload::CP_ID, container, 0)->getCPId(subtype, id));
  EXPECT_EQ(1, subtype);
  EXPECT_EQ("u@x", id);
  ProgramVersion version;
  ASSERT_TRUE(p.getPayload(Payload::VERSION, container, 0)->getVersion(version));
  EXPECT_EQ(ProgramVersion::CP, version.kind);

  // The independent reading: the same fields, and the items exactly 2 then 1.
  const Json::Value& ref = r.reference;
  // The script's reading is compared with plain numbers instead of the project's constants, so a
  // wrong constant shared by writer and reader would still be noticed.
  EXPECT_EQ(31, ref["type"].asInt());
  EXPECT_EQ(1234u, ref["cp"].asUInt());
  EXPECT_EQ(ref["size"], ref["length"]);
  const Json::Value& pl = ref["payloads"];
  ASSERT_EQ(5u, pl.size());
  EXPECT_EQ(5, pl[0]["stats"].asInt());
  EXPECT_EQ(2, pl[1]["subtype"].asInt());
  EXPECT_EQ("127.0.0.1", pl[1]["text"].asString());
  EXPECT_EQ(1, pl[2]["subtype"].asInt());
  EXPECT_EQ("u@x", pl[2]["text"].asString());
  EXPECT_EQ(1, pl[3]["kind"].asInt());
  const Json::Value& items = pl[4]["items"];
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(2, items[0][0].asInt());
  // The exact value depends on timing, so it is checked as a range from 0 to the time measured
  // around the whole exchange.
  EXPECT_GE(items[0][1].asInt64(), 0);
  EXPECT_LE(items[0][1].asInt64(), elapsed);
  EXPECT_EQ(1, items[1][0].asInt());
  EXPECT_EQ(0, items[1][1].asInt());

  EXPECT_TRUE(receiver.next(100).empty()) << "one report, one datagram";
}

TEST_F(StatisticsAutomataClientTest, CarriesStunResultAndRendezvousStatisticsWhenSet) {
  StatisticsPeer peer;
  start(peer);
  auto c = client(peer, "127.0.0.1", 77);
  stun::StunResult stun;
  stun.mappingType = stun::StunMappingType::INDEPENDENT;
  stun.filteringType = stun::StunFilteringType::PORT_DEPENDENT;
  stun.portPreserving = true;
  stun.dnsLatency = 12;
  stun.udpLatency = 34;
  // This flag is left at its default; the expected items below are written for false.
  ASSERT_FALSE(stun.missingRouterFirewall);
  c->setStunResult(stun);
  auto rendezvous = std::make_shared<RendezvousStats>();
  // Too large for 16 bits on purpose: the packet is expected to carry 70000 - 65536 = 4464.
  rendezvous->portsOpened = 70000;
  rendezvous->socketsOpened = 3;
  rendezvous->ownNatType = 0x27;
  rendezvous->peerNatType = 0x04;
  c->setRendezvousStats(rendezvous);
  // The report carries what was set when it was sent.
  c->sendStatisticsMessage(4);
  // The client was given this same shared object. If the report read it later than the send call,
  // the port count would arrive as 1 and not 4464.
  rendezvous->portsOpened = 1;

  const Received r = receive(receiver, 1000);
  ASSERT_TRUE(r.packet);
  EXPECT_EQ((std::vector<uint8_t>{Payload::STATS, Payload::SP_ID, Payload::CP_ID, Payload::VERSION,
                                  Payload::CONNECTION_INFO, Payload::SYSTEM_INFO, Payload::RENDEZVOUS_STATS}),
            payloadTypes(*r.packet));
  std::shared_ptr<Payload> container;
  const auto rs = std::static_pointer_cast<PayloadRendezvousStats>(
      r.packet->getPayload(Payload::RENDEZVOUS_STATS, container, 0));
  // The two NAT values differ, so swapping them would fail: the own type must come out as the
  // client's and the peer type as the device's.
  EXPECT_EQ(0x27, rs->clientNat());
  EXPECT_EQ(0x04, rs->deviceNat());
  EXPECT_EQ(4464, rs->portsOpened());
  EXPECT_EQ(3, rs->socketsOpened());

  const Json::Value& pl = r.reference["payloads"];
  ASSERT_EQ(7u, pl.size());
  // Pairs of item number and value, compared index by index, so the order counts too: 10 comes
  // before 9, and the latencies 12 and 34 come last as items 1 and 2.
  const std::vector<std::vector<int>> expectedItems{{3, 4}, {4, 4}, {6, 1}, {7, 0}, {8, 0},
                                                    {10, 0}, {9, 1}, {1, 12}, {2, 34}};
  // Index 5 is the system info and 6 the rendezvous statistics, following the payload order
  // checked above.
  const Json::Value& items = pl[5]["items"];
  ASSERT_EQ(expectedItems.size(), items.size());
  for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
    EXPECT_EQ(expectedItems[i][0], items[i][0].asInt()) << i;
    EXPECT_EQ(expectedItems[i][1], items[i][1].asInt()) << i;
  }
  EXPECT_EQ(1, pl[6]["version"].asInt());
  EXPECT_EQ(0x27, pl[6]["clientNat"].asInt());
  EXPECT_EQ(0x04, pl[6]["deviceNat"].asInt());
  EXPECT_EQ(4464, pl[6]["ports"].asInt());
  EXPECT_EQ(3, pl[6]["sockets"].asInt());
}

TEST_F(StatisticsAutomataClientTest, EmptyRendezvousStatisticsSendNone) {
  StatisticsPeer peer;
  start(peer);
  auto c = client(peer, "127.0.0.1", 78);
  c->setRendezvousStats(nullptr);
  c->sendStatisticsMessage(4);
  const Received r = receive(receiver, 1000);
  ASSERT_TRUE(r.packet);
  // The same five payloads as in a report for which no statistics were ever set.
  EXPECT_EQ(5u, r.packet->countPayloads());
}

TEST_F(StatisticsAutomataClientTest, NameWithoutIpv4AddressSendsNothingAndTheActorGoesOn) {
  StatisticsPeer peer;
  start(peer);
  // An IPv6 address, for which there is no IPv4 destination. The second report shows that the
  // actor still works after dropping this one.
  client(peer, "::1", 1)->sendStatisticsMessage(5);
  client(peer, "127.0.0.1", 2)->sendStatisticsMessage(5);
  expectOnlyReportOf(2);
}

// True when the hosts file maps the name to 127.0.0.1, so that resolving it asks no DNS server.
bool hostsFileMapsToLoopback(const std::string& name) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, alias;
    // Blank lines and comment lines yield no address and are skipped along with other addresses. A
    // missing hosts file gives no lines at all, so the answer is false.
    if (!(words >> address) || address != "127.0.0.1") continue;
    while (words >> alias) {
      if (alias == name) return true;
    }
  }
  return false;
}

TEST_F(StatisticsAutomataClientTest, DeviceNameFromTheHostsFile) {
  if (!hostsFileMapsToLoopback("localhost")) GTEST_SKIP() << "/etc/hosts does not map localhost to 127.0.0.1";
  StatisticsPeer peer;
  start(peer);
  client(peer, "localhost", 3)->sendStatisticsMessage(5);
  const Received r = receive(receiver, 1000);
  ASSERT_TRUE(r.packet);
  // Payload 1 is the SP_ID, which must hold the device name as it was given and not the address it
  // resolved to.
  EXPECT_EQ("localhost", r.reference["payloads"][1]["text"].asString());
}

TEST_F(StatisticsAutomataClientTest, NoNetworkChannelDropsTheReportAndTheActorGoesOn) {
  StatisticsPeer peer(false);
  start(peer);
  client(peer, "127.0.0.1", 1)->sendStatisticsMessage(5);
  // Waits until the actor has handled the first report. Setting the channel earlier could let that
  // report find it and be sent after all.
  ASSERT_TRUE(test::waitUntil([&] { return peer.statistics->handledMessages() >= 1; }, 2000));
  peer.setNetworkChannel(peer.channel);
  client(peer, "127.0.0.1", 2)->sendStatisticsMessage(5);
  expectOnlyReportOf(2);
}

TEST_F(StatisticsAutomataClientTest, TwoThreadsReportingAtOnceGiveTwoWholePackets) {
  StatisticsPeer peer;
  start(peer);
  auto a = client(peer, "127.0.0.1", 11);
  auto b = client(peer, "127.0.0.1", 12);
  std::thread ta([&] { a->sendStatisticsMessage(4); });
  std::thread tb([&] { b->sendStatisticsMessage(5); });
  ta.join();
  tb.join();
  // The two reports may arrive in either order, so their client parts are collected in a set. It
  // matches only if both arrived, since a duplicate would leave one entry.
  std::set<uint32_t> parts;
  for (int i = 0; i < 2; ++i) {
    const Received r = receive(receiver, 1000);
    ASSERT_TRUE(r.packet) << i;
    // The size and length read by the script must agree and all five payloads be there, so the two
    // reports were not mixed or cut.
    EXPECT_EQ(r.reference["size"], r.reference["length"]);
    EXPECT_EQ(5u, r.reference["payloads"].size());
    parts.insert(r.packet->tsiCP());
  }
  EXPECT_EQ((std::set<uint32_t>{11, 12}), parts);
}

TEST_F(StatisticsAutomataClientTest, NothingIsSentAfterAStop) {
  StatisticsPeer peer;
  start(peer);
  auto c = client(peer, "127.0.0.1", 1);
  peer.stop(false);
  // Waits for the shutdown to finish, so that the checks below meet a peer that has ended and not
  // one still closing its actors. The client object was made before the stop and is used after it.
  peer.waitUntilStopped();
  EXPECT_TRUE(peer.statistics->isClosed());
  c->sendStatisticsMessage(5);
  EXPECT_TRUE(receiver.next(200).empty());
}

TEST_F(StatisticsAutomataClientTest, ClientPeerLife) {
  test::VerifyingCa ca;
  EVPPkeyPtr key = test::makeRsaKey();
  const Certificate::Ptr root = Certificate::createFromPemString(test::certToPem(ca.cert()));
  // The profile certificate is issued by the test authority whose own certificate becomes the
  // peer's single root.
  const Certificate::Ptr profile =
      Certificate::createFromPemString(test::certToPem(ca.issue(test::CertSubject{"", "u@x", {}}, key.get()).get()));
  ASSERT_TRUE(root && profile);

  auto peer = std::make_shared<StatisticsPeer>();
  std::vector<Certificate::Ptr> roots{root};
  // Both the root and the profile are installed before the peer is started.
  ASSERT_TRUE(peer->getRootStore().replaceAll(roots));
  ASSERT_TRUE(peer->setCertificate(profile));
  start(*peer);
  EXPECT_EQ(peer->channel, peer->getNetworkChannel());
  EXPECT_EQ(peer->statistics, peer->getAutomataList()->findAutomata(StatisticsAutomataClient::automataId()));

  peer->stop(false);
  // Waiting on another thread lets the test put a two-second limit on the shutdown. The task
  // captures the shared pointer by value, so it holds its own share of the peer.
  auto stopped = std::async(std::launch::async, [peer] { peer->waitUntilStopped(); });
  EXPECT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace trelk
