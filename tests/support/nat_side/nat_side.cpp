// The program the NAT lab runs in each of its namespaces (support/nat_lab.h). It reads commands
// on descriptor 3 and answers on descriptor 4, one line each, and ends when descriptor 3 closes.
//
//   nat_side public ADDRESS ALTERNATE   the public namespace: waits until stund answers on both
//                                       addresses and ports, then runs a pairing relay gateway on
//                                       ADDRESS; answers "ready PORT"
//   nat_side host STUN GATEWAY [RENDEZVOUS_MS]
//                                       a host: "analyse" and "try" commands, STUN server STUN,
//                                       relay gateway GATEWAY (address:port), the rendezvous'
//                                       time-out RENDEZVOUS_MS (default: the configuration's)
//
// Host commands and answers:
//   analyse  -> nat MAPPING FILTERING PORT_PRESERVING IPX_TYPE
//   try client|server direct|relay RENDEZVOUS_ID GATEWAY_ID_HEX
//            -> ipx PRIVATE_ADDR PRIVATE_PORT GLOBAL_ADDR GLOBAL_PORT TYPE
//   peer PRIVATE_ADDR PRIVATE_PORT GLOBAL_ADDR GLOBAL_PORT TYPE
//            -> client: done REACHED CARRIER MS SOCKETS PORTS; server: ready
//   end      -> closed FDS_BEFORE FDS_AFTER SOCKETS PORTS RENDEZVOUS_MS (-1: it had not ended
//               by itself within the framing's wait)
// An answer "error TEXT" ends a try.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/fallback/fallback_connection_context.h"
#include "comm/fallback/fallback_manager.h"
#include "comm/framing/connection_data.h"
#include "comm/framing/framing_factory.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/packet/gateway_connection_id.h"
#include "comm/packet/rendezvous_stats.h"
#include "comm/packet/stun_result.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/relay_gateway.h"
#include "support/run_program.h"
#include "support/thread_registry.h"
#include "util/stun/analyze_stun.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_message.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using Socket = trelk::udp::socket;
using Clock = std::chrono::steady_clock;

constexpr int kCommandFd = 3;
constexpr int kAnswerFd = 4;
// The peer's IPX data and the end of a try come from the lab, which bounds its own waits.
constexpr int kLabWaitMs = 60000;
// The analysis gets what AnalyzeSTUN gives it, the posted completion a little more.
constexpr int kAnalysisMs = 5000;
// Longest wait for a framing to choose its carrier: the rendezvous' time-out and the relay's
// connect fit well within it.
constexpr int kConnectMs = 20000;
constexpr int kExchangeMs = 3000;
// How long the descriptors of a closed try may take to go.
constexpr int kFdsFreedMs = 2000;

class Lines {
 public:
  bool next(std::string& line, int ms) { return test::readLine(kCommandFd, buffer_, line, ms); }

 private:
  std::string buffer_;
};

void answer(const std::string& line) { (void)test::writeLine(kAnswerFd, line); }

// What each open descriptor is, for the log of a try that kept some.
std::string listFds() {
  std::string text;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return text;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {0};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    text += std::string(" ") + e->d_name + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
  }
  ::closedir(dir);
  return text;
}

int countFds() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

template <typename T>
std::string named(T value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

std::string ipxLine(const IPXdata& ipx) {
  std::ostringstream os;
  os << ipx.Private().address() << ' ' << ipx.Private().port() << ' ' << ipx.Global().address() << ' '
     << ipx.Global().port() << ' ' << static_cast<int>(ipx.typeNAT());
  return os.str();
}

bool parseIpx(std::istream& in, IPXdata& ipx) {
  std::string privateAddress, globalAddress;
  unsigned privatePort = 0, globalPort = 0, type = 0;
  if (!(in >> privateAddress >> privatePort >> globalAddress >> globalPort >> type)) return false;
  boost::system::error_code a, b;
  const auto p = boost::asio::ip::make_address(privateAddress, a);
  const auto g = boost::asio::ip::make_address(globalAddress, b);
  if (a || b || privatePort > 65535 || globalPort > 65535 || type > 255) return false;
  ipx = IPXdata(UdpEndpoint(p, static_cast<uint16_t>(privatePort)), UdpEndpoint(g, static_cast<uint16_t>(globalPort)),
                static_cast<uint8_t>(type));
  return true;
}

bool parseGatewayId(const std::string& hex, GatewayConnectionId& id) {
  if (hex.size() != 2 * GatewayConnectionId::SIZE) return false;
  std::vector<uint8_t> raw;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    raw.push_back(static_cast<uint8_t>(v));
  }
  IBuffer in(raw);
  return id.decode(in);
}

bool parseTcp(const std::string& text, boost::asio::ip::tcp::endpoint& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text.substr(0, colon), ec);
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (ec || port <= 0 || port > 65535) return false;
  out = boost::asio::ip::tcp::endpoint(address, static_cast<uint16_t>(port));
  return true;
}

// Both sides' relays carry this TSI; the data keys are the test peers' mirrored ones.
TSI relayTsi() { return TSI{0x1111, 0x2222, 0x3333}; }

const char* carrierName(const Framing& framing) {
  switch (framing.framingType()) {
    case Framing::CONNECT_UDP_P2P:
      return "udp";
    case Framing::CONNECT_RELAY_MICRO_TCP:
      return "relay";
    default:
      return "none";
  }
}

class Host {
 public:
  Host(std::string stun, boost::asio::ip::tcp::endpoint gateway) : stun_(std::move(stun)), gateway_(gateway) {}

  void analyse() {
    const stun::AnalyzeSTUN analysis;
    const stun::StunResult& r = analysis.result();
    const bool symmetric =
        r.mappingType == stun::StunMappingType::ADDRESS_DEPENDENT || r.mappingType == stun::StunMappingType::PORT_DEPENDENT;
    answer("nat " + named(r.mappingType) + " " + named(r.filteringType) + " " + (r.portPreserving ? "1" : "0") + " " +
           std::to_string(symmetric ? IPXdata::SYM_NAT : IPXdata::UNKNOWN));
  }

  void attempt(std::istream& args, Lines& lines) {
    std::string role, form, gatewayHex;
    uint32_t rendezvousId = 0;
    GatewayConnectionId gatewayId;
    if (!(args >> role >> form >> rendezvousId >> gatewayHex) || (role != "client" && role != "server") ||
        (form != "direct" && form != "relay") || !parseGatewayId(gatewayHex, gatewayId)) {
      answer("error bad try command");
      return;
    }
    const bool client = role == "client";
    const bool relay = form == "relay";
    const int fdsBefore = countFds();

    IPXdata own;
    std::shared_ptr<Socket> socket = analysedSocket(own);
    if (!socket) {
      answer("error the STUN socket could not be taken");
      return;
    }
    answer("ipx " + ipxLine(own));
    std::string line;
    IPXdata peer;
    std::istringstream peerLine;
    if (!lines.next(line, kLabWaitMs) || line.compare(0, 5, "peer ") != 0) {
      answer("error no peer line");
      return;
    }
    peerLine.str(line.substr(5));
    if (!parseIpx(peerLine, peer)) {
      answer("error bad peer line");
      return;
    }

    const auto start = Clock::now();
    const std::string name = client ? "(nat) client" : "(nat) server";
    std::shared_ptr<TransceiverUDP> udpCarrier =
        TransceiverUDP::createOnSocket(name, socket, rendezvousId, true, own, peer);
    socket.reset();
    // When the rendezvous ends by itself, whichever carrier won (beside a relay that answered
    // first it goes on): its statistics appear once its handler has run.
    const std::weak_ptr<TransceiverUDP> watched = udpCarrier;
    std::future<double> rendezvousEnd = std::async(std::launch::async, [watched, start] {
      const bool over = test::waitUntil(
          [&] {
            const std::shared_ptr<TransceiverUDP> carrier = watched.lock();
            return !carrier || carrier->rendezvousStats() != nullptr;
          },
          kConnectMs);
      return over && !watched.expired() ? std::chrono::duration<double, std::milli>(Clock::now() - start).count()
                                        : -1.0;
    });
    FallbackConnectionPtr relayConnection;
    if (relay) {
      auto context = FallbackConnectionContext::createTcpContext(
          relayTsi(), gatewayId, gateway_, client ? FALLBACK_PEER_CLIENT : FALLBACK_PEER_SERVER, nullptr);
      relayConnection = manager_.createFallbackConnectionTCP(context);
    }
    std::shared_ptr<Framing> framing;
    std::unique_ptr<test::FramingResponder> responder;
    std::string done;
    if (client) {
      ConnectionData data(test::mirroredCrypto(true));
      data.tsi = relayTsi();
      if (relay) {
        // The peer understands tags: the relay may stand beside the UDP carrier.
        data.capability.set(0, 1u << 5, 1u << 5);
        data.fallbacks.insert(relayConnection);
      }
      framing = relay ? FramingFactory::createMicroFraming(data, name.c_str(), udpCarrier)
                      : PacketFraming::create(name.c_str(), true, data.crypto, udpCarrier, nullptr, nullptr);
      done = exchange(framing, start);
    } else {
      std::shared_ptr<Transceiver> relayCarrier;
      if (relay) relayCarrier = TransceiverFB::create(name, {relayConnection}, true);
      framing = PacketFraming::create(name.c_str(), false, test::mirroredCrypto(false), udpCarrier, relayCarrier, nullptr);
      if (framing) responder = std::make_unique<test::FramingResponder>(framing, [](const std::vector<uint8_t>& r) { return r; });
    }
    if (!framing) {
      answer("error no framing");
      return;
    }
    answer(client ? done : "ready");

    const bool ended = lines.next(line, kLabWaitMs) && line == "end";
    const double rendezvousMs = rendezvousEnd.get();
    const std::shared_ptr<RendezvousStats> stats = udpCarrier->rendezvousStats();
    responder.reset();
    (void)framing->framingClose();
    framing.reset();
    udpCarrier.reset();
    relayConnection.reset();
    int fdsAfter = countFds();
    (void)test::waitUntil([&] { return (fdsAfter = countFds()) <= fdsBefore; }, kFdsFreedMs);
    if (fdsAfter > fdsBefore) std::fprintf(stderr, "descriptors after the try:%s\n", listFds().c_str());
    if (!ended) return;
    answer("closed " + std::to_string(fdsBefore) + " " + std::to_string(fdsAfter) + " " +
           std::to_string(stats ? stats->socketsOpened : 0) + " " + std::to_string(stats ? stats->portsOpened : 0) +
           " " + named(rendezvousMs));
  }

  void stop() { manager_.stop(); }

 private:
  // A whole analysis on a STUN socket of its own, as the connect does it; the socket leaves it
  // with the NAT binding the analysis measured.
  std::shared_ptr<Socket> analysedSocket(IPXdata& own) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> completion = finished->get_future();
    std::shared_ptr<stun::StunClient> analysis = stun::StunClient::createSymnatTest(
        TrelkIoServiceSingleton::instance(), stun_, [finished] { finished->set_value(); });
    (void)completion.wait_for(std::chrono::milliseconds(kAnalysisMs));
    analysis->cancel();
    if (completion.wait_for(std::chrono::milliseconds(kAnalysisMs)) != std::future_status::ready) return nullptr;
    own = analysis->getIPX();
    std::shared_ptr<stun::StunSocket> stunSocket = analysis->getMappingSocket();
    if (!stunSocket) return nullptr;
    std::unique_ptr<Socket> taken = stunSocket->takeSocket();
    return taken ? std::shared_ptr<Socket>(std::move(taken)) : nullptr;
  }

  // The client's first request once its framing has a carrier: "done REACHED CARRIER MS SOCKETS PORTS".
  static std::string exchange(const std::shared_ptr<Framing>& framing, Clock::time_point start) {
    bool reached = false;
    if (framing) {
      (void)test::waitUntil(
          [&] { return framing->isClosed() || framing->framingType() != Framing::CONNECT_NONE; }, kConnectMs);
      if (!framing->isClosed() && framing->framingType() != Framing::CONNECT_NONE) {
        uint8_t buffer[64] = {'p', 'i', 'n', 'g'};
        size_t received = 0;
        reached = framing->sendRecv(buffer, sizeof buffer, 4, received, kExchangeMs, 300) == Framing::SUCCESS &&
                  received == 4 && buffer[0] == 'p';
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::ostringstream os;
    os << "done " << (reached ? 1 : 0) << ' ' << (framing ? carrierName(*framing) : "none") << ' ' << ms;
    return os.str();
  }

  const std::string stun_;
  const boost::asio::ip::tcp::endpoint gateway_;
  FallbackManager manager_{"N", 1};
};

int runHost(const std::string& stunServer, const std::string& gateway, const std::string& rendezvousMs) {
  boost::asio::ip::tcp::endpoint gatewayEndpoint;
  if (!parseTcp(gateway, gatewayEndpoint)) return 2;
  test::ConfigurationAccess::markLocated();
  // The engine's framing and rendezvous lines in the side's log, when asked for.
  if (std::getenv("TRELK_NAT_TRACE")) {
    (void)LogHandle::installCout(true, __FILE__, __LINE__);
    (void)Log::enableEnum(Log::FRAMING, LogMask::TRACE, __FILE__, __LINE__);
    (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
  }
  for (int key : {configkey::stunServer, configkey::stunServerDNS}) {
    if (!test::ConfigurationAccess::impl().item(key).setFromString(stunServer)) return 2;
  }
  if (!rendezvousMs.empty() &&
      !test::ConfigurationAccess::impl().item(configkey::rendezvousTimeout).setFromString(rendezvousMs)) {
    return 2;
  }
  Lines lines;
  Host host(stunServer, gatewayEndpoint);
  std::string line;
  while (lines.next(line, 24 * 3600 * 1000)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "analyse") {
      host.analyse();
    } else if (command == "try") {
      host.attempt(in, lines);
    } else {
      answer("error unknown command");
    }
  }
  host.stop();
  return 0;
}

// Every address and port of stund answers a Binding Request, within 10 s in all.
bool stunAnswers(const std::string& primary, const std::string& alternate) {
  boost::asio::io_service io;
  boost::asio::ip::udp::socket probe(io, UdpEndpoint(boost::asio::ip::udp::v4(), 0));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (const std::string& address : {primary, alternate}) {
    for (uint16_t port : {3478, 3479}) {
      const UdpEndpoint to(boost::asio::ip::make_address(address), port);
      bool answered = false;
      while (!answered && Clock::now() < deadline) {
        probe.send_to(boost::asio::buffer(stun::StunMessageBindingRequest::create(false, false).encode()), to);
        pollfd p{probe.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        uint8_t bytes[1500];
        UdpEndpoint from;
        answered = probe.receive_from(boost::asio::buffer(bytes), from) > 0;
      }
      if (!answered) return false;
    }
  }
  return true;
}

int runPublic(const std::string& address, const std::string& alternate) {
  // The gateway builds its answers with the engine's relay code, which reads the configuration.
  test::ConfigurationAccess::markLocated();
  if (!stunAnswers(address, alternate)) {
    answer("error stund does not answer");
    return 1;
  }
  test::RelayGateway::Options options;
  options.mode = test::RelayGateway::DataMode::Pair;
  boost::system::error_code ec;
  options.address = boost::asio::ip::make_address_v4(address, ec);
  if (ec) return 2;
  test::RelayGateway gateway(options);
  if (gateway.endpoint().port() == 0) {
    answer("error the gateway could not listen");
    return 1;
  }
  answer("ready " + std::to_string(gateway.endpoint().port()));
  Lines lines;
  std::string line;
  while (lines.next(line, 24 * 3600 * 1000)) {
  }
  return 0;
}

}  // namespace
}  // namespace trelk

int main(int argc, char** argv) {
  // Gone with the lab, whatever happens to it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "public") return trelk::runPublic(args[1], args[2]);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "host") {
    return trelk::runHost(args[1], args[2], args.size() == 4 ? args[3] : "");
  }
  std::fprintf(stderr, "usage: nat_side public ADDRESS ALTERNATE | nat_side host STUN GATEWAY [RENDEZVOUS_MS]\n");
  return 2;
}
