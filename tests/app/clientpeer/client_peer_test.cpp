// Covers app/clientpeer/client_peer.cpp: the diagnostic pages, the life of a client peer and the
// statistics report of a failed connect.
#include "app/clientpeer/client_peer.h"

#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <json/writer.h>

#include "client_peer_rig.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_stats.h"
#include "support/file_text.h"
#include "support/json_text.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace trelk::test {
namespace {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freeTcpPort() {
  boost::asio::io_context io;
  // Port 0 lets the kernel pick an unused port. The acceptor closes when the function returns, so
  // the number is only a hint: another process can take it before the peer binds it.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A status of 0 means no HTTP answer was read, so a failed request can never pass for a 200 or a
// 404.
struct Page {
  int status = 0;
  std::string body;
};

// GETs the page with curl.
Page get(uint16_t port, const std::string& path) {
  TempDir dir;
  const std::string headers = (dir / "headers").string();
  const std::string body = (dir / "body").string();
  Page page;
  // Without a fail option curl exits with 0 for a 404 too, so error statuses still reach the
  // parsing below. Only a failed transfer, such as a refused connection or the five second limit,
  // returns the empty page.
  if (runProgram({"curl", "-s", "--max-time", "5", "-D", headers, "-o", body,
                  "http://127.0.0.1:" + std::to_string(port) + path}) != 0) {
    return page;
  }
  // The header dump starts with the status line: in "HTTP/1.1 404 Not Found" the first word goes
  // to version and the second to the status.
  std::istringstream status(fileText(headers));
  std::string version;
  status >> version >> page.status;
  page.body = fileText(body);
  return page;
}

class ClientPeerTest : public ClientPeerFixture {};

TEST_F(ClientPeerTest, DiagnosticPagesOnLoopback) {
  ScopedThreadRegistry registry;
  const uint16_t port = freeTcpPort();
  startPeer(testSettings(), nullptr, port);
  // Every request below goes to this port, so the test ends here if the peer did not get it.
  ASSERT_EQ(port, peer->webPort());

  const Page stats = get(port, "/api/1/stats");
  EXPECT_EQ(200, stats.status);
  EXPECT_TRUE(parseJson(stats.body).isNull());

  const Json::Value threads = parseJson(get(port, "/api/1/threads").body);
  ASSERT_TRUE(threads.isArray());
  // An empty array would let the loop below pass without checking a single entry.
  ASSERT_FALSE(threads.empty());
  for (const Json::Value& t : threads) {
    ASSERT_TRUE(t.isObject()) << t;
    for (const char* key : {"state", "name", "type", "tid", "start"}) EXPECT_TRUE(t.isMember(key)) << key;
  }

  const Json::Value actors = parseJson(get(port, "/api/1/automatas").body);
  std::vector<std::string> ids;
  for (const Json::Value& a : actors) ids.push_back(a["aid"].asString());
  // Ids are compared in their text form, because that is how the page gives them under "aid".
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), AutomataId('C', 0, 0).toString()));
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), AutomataId('d', 1, 0).toString()));

  for (const char* path : {"/api/1/ioservices", "/api/1/cq", "/api/1/client/fallbacks"}) {
    const Page page = get(port, path);
    EXPECT_EQ(200, page.status) << path;
    (void)parseJson(page.body);
  }
  // The path has to match as a whole, so an extra segment after a known page is a 404, while a
  // query string does not change which page is served.
  EXPECT_EQ(404, get(port, "/api/1/other").status);
  EXPECT_EQ(404, get(port, "/api/1/stats/more").status);
  EXPECT_EQ(200, get(port, "/api/1/stats?x=1").status);

  // Listening on the loopback address alone.
  TempDir dir;
  const std::string listing = (dir / "ss").string();
  // The options ask for listening TCP sockets with numeric addresses and no header line, so each
  // line is one socket and its fourth field is the local address.
  ASSERT_EQ(0, runProgram({"sh", "-c", "ss -ltnH > " + listing}));
  const std::string suffix = ":" + std::to_string(port);
  std::istringstream lines(fileText(listing));
  int found = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, recvQ, sendQ, local;
    fields >> state >> recvQ >> sendQ >> local;
    // The colon belongs to the suffix, so port 80 does not match an address ending in :8080. The
    // size check comes first because the subtraction would wrap for a field shorter than the
    // suffix.
    if (local.size() < suffix.size() || local.compare(local.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    EXPECT_EQ("127.0.0.1" + suffix, local);
    ++found;
  }
  // Exactly one listener: a second one on another address with the same port would fail here as
  // well as above.
  EXPECT_EQ(1, found);
}

TEST_F(ClientPeerTest, NoPortNoServer) {
  startPeer(testSettings(), nullptr, 0);
  EXPECT_EQ(0, peer->webPort());
}

TEST_F(ClientPeerTest, TheConfiguredPortServesWhenTheLoginNamesNone) {
  ClientPeerSettings settings = testSettings();
  // The port comes from the settings here, and the port argument of startPeer is 0.
  settings.webPort = freeTcpPort();
  startPeer(settings, nullptr, 0);
  EXPECT_EQ(settings.webPort, peer->webPort());
  EXPECT_EQ(200, get(peer->webPort(), "/api/1/stats").status);
}

TEST_F(ClientPeerTest, APortInUseIsSkipped) {
  boost::asio::io_context io;
  // The acceptor is bound and listening from its construction and lives to the end of the test, so
  // the port stays occupied while the peer starts.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  startPeer(testSettings(), nullptr, taken.local_endpoint().port());
  EXPECT_EQ(0, peer->webPort());
  // The peer runs without its pages.
  factory->script(RemoteScript{0, 1000011, nullptr});
  AsyncConnect connect(peer, DEVICE_NAME);
  // The local search fails as well, so the connect has no road left and ends with the scripted
  // remote code 1000011 as its reason, not with the local error.
  sendLocal(idOf(0), trelkError(TrelkErrc::kDeviceNotFound));
  ASSERT_TRUE(connect.wait());
  EXPECT_EQ(1000011, connect.data.reason);
}

TEST_F(ClientPeerTest, StopIsRepeatable) {
  startPeer();
  peer->stop(false);
  // The second call comes before any wait, so it may meet a peer that is still stopping or one
  // that has already stopped.
  peer->stop(false);
  peer->waitUntilStopped();
  EXPECT_EQ(Application::State::STOPPED, peer->state());
}

// The statistics report goes to the device's basestation, here 127.0.0.1 at the first
// controller port.
class ClientPeerStatisticsTest : public ClientPeerFixture {
 protected:
  // The kernel picks the port, and the configuration then names it as the controller port. This
  // has to happen before a test starts its peer, which is why it is done in the constructor.
  ClientPeerStatisticsTest() : socket(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    EXPECT_TRUE(ConfigurationAccess::impl()
                    .item(configkey::controllerUDPPorts)
                    .setFromString(std::to_string(socket.local_endpoint().port())));
    // received() polls against a deadline, and a blocking receive would hold it past that time
    // when nothing arrives.
    socket.non_blocking(true);
  }
  ~ClientPeerStatisticsTest() override {
    // The peer stops before the configuration it runs with is reset. The socket is a member, so it
    // is still open at this point and closes only after this body.
    stopPeer();
    ConfigurationAccess::resetToDefaults();
  }
  // The datagrams that arrive within `ms`.
  std::vector<std::vector<uint8_t>> received(int ms) {
    std::vector<std::vector<uint8_t>> all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The loop uses up the whole time even after a datagram has come in, so that a surplus report
    // is counted too.
    while (std::chrono::steady_clock::now() < end) {
      std::vector<uint8_t> buffer(2048);
      boost::system::error_code ec;
      boost::asio::ip::udp::endpoint from;
      const size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (!ec) {
        buffer.resize(n);
        all.push_back(buffer);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return all;
  }

  // Declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket;
};

TEST_F(ClientPeerStatisticsTest, AFailedConnectSendsOneReportAndASuccessNone) {
  startPeer();
  // The script is set before the connect that will use it.
  factory->script(RemoteScript{0, 1000009, nullptr});
  {
    AsyncConnect failed(peer, "127.0.0.1");
    sendLocal(idOf(0), trelkError(TrelkErrc::kDeviceNotFound));
    ASSERT_TRUE(failed.wait());
    ASSERT_EQ(ConnectionData::FAILURE, failed.result());
  }
  const auto reports = received(1500);
  // The report is read by index below, so a missing one has to end the test here.
  ASSERT_EQ(1u, reports.size());
  // The packet wants a span of writable bytes and the reports are const, hence the copy. A span
  // owns nothing, so the copy stays in scope while the packet is read.
  std::vector<uint8_t> bytes = reports[0];
  Packet packet(gsl::span<uint8_t>(bytes.data(), bytes.size()), Endpoint());
  ASSERT_TRUE(packet.readPayloads());
  EXPECT_EQ(Header::STATS, packet.type());
  std::shared_ptr<Payload> container;
  // The cast is not checked at run time, but it keeps a null pointer null, so the assertion below
  // catches a packet without this payload.
  const auto stats = std::static_pointer_cast<PayloadStats>(packet.getPayload(Payload::STATS, container, 0));
  ASSERT_TRUE(stats);
  EXPECT_EQ(5, stats->statsTypeCode());

  TestDevice device;
  {
    AsyncConnect success(peer, "127.0.0.1");
    // This is the second connect of the same peer, so its local search has index 1.
    sendLocal(idOf(1), LocalLegacyResult{device.endpoint(), MicroInfo()});
    ASSERT_TRUE(success.wait());
    ASSERT_EQ(ConnectionData::UDP, success.result());
  }
  // The earlier call has already taken the failure's report off the socket, so a datagram seen now
  // would come from the successful connect.
  EXPECT_TRUE(received(500).empty());
}

}  // namespace
}  // namespace trelk::test
