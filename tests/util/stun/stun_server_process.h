#pragma once
// The STUN servers the system ships (stund from stun-server, coturn's turnserver in STUN-only
// mode) as test peers: started and stopped by pid on two addresses and two ports the test picks,
// optionally inside a named network namespace.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/server_process.h"
#include "support/thread_registry.h"  // waitUntil
#include "util/stun/stun_attribute.h"
#include "util/stun/stun_test_peer.h"

namespace trelk {
namespace stun {
namespace test {

using trelk::test::ServerProcess;

// Where a server listens: a primary and an alternate address, each on both ports.
struct ServerAddresses {
  std::string primary = "127.0.0.1";
  std::string alternate = "127.0.0.2";
  uint16_t port = 0;
  uint16_t otherPort = 0;
};

struct ServerKind {
  const char* name;
  const char* binary;
  const char* package;
  std::function<std::vector<std::string>(const ServerAddresses& at, const std::string& dir)> args;
  uint16_t changedAttribute;  // the attribute that carries the other address
};

inline void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }

inline const ServerKind& stundKind() {
  static const ServerKind kind{"stund", "/usr/sbin/stund", "stun-server",
                               [](const ServerAddresses& at, const std::string&) {
                                 return std::vector<std::string>{"/usr/sbin/stund", "-h", at.primary, "-a", at.alternate,
                                                                 "-p", std::to_string(at.port), "-o",
                                                                 std::to_string(at.otherPort)};
                               },
                               attr::CHANGED_ADDRESS};
  return kind;
}

inline const ServerKind& turnserverKind() {
  static const ServerKind kind{
      "turnserver", "/usr/bin/turnserver", "coturn",
      [](const ServerAddresses& at, const std::string& dir) {
        return std::vector<std::string>{"/usr/bin/turnserver", "-n", "--stun-only", "--no-cli",
                                        "-L", at.primary, "-L", at.alternate,
                                        "--listening-port", std::to_string(at.port), "--alt-listening-port",
                                        std::to_string(at.otherPort), "--no-tcp", "--no-tls", "--no-dtls",
                                        "--no-tcp-relay", "--relay-threads", "1", "--userdb", dir + "/turndb",
                                        "--log-file", "stdout", "--simple-log"};
      },
      attr::OTHER_ADDRESS};
  return kind;
}

// Two UDP ports free on every address at the moment of asking.
inline std::pair<uint16_t, uint16_t> freePorts() {
  boost::asio::io_service io;
  udp::socket a(io, udp::endpoint(udp::v4(), 0)), b(io, udp::endpoint(udp::v4(), 0));
  return {a.local_endpoint().port(), b.local_endpoint().port()};
}

// Every address and port of `at` answers a Binding Request from `probe`, within 10 s each;
// false as soon as the server has gone.
inline bool waitStunReady(ServerProcess& server, const ServerAddresses& at, TestUdp& probe) {
  for (const udp::endpoint& to : {udp::endpoint(make_address(at.primary), at.port),
                                  udp::endpoint(make_address(at.primary), at.otherPort),
                                  udp::endpoint(make_address(at.alternate), at.port),
                                  udp::endpoint(make_address(at.alternate), at.otherPort)}) {
    const bool answered = trelk::test::waitUntil(
        [&] {
          if (!server.running()) return true;
          probe.send(StunMessageBindingRequest::create(false, false), to);
          StunMessage m;
          udp::endpoint from;
          return probe.receiveMessage(m, from, 100);
        },
        10000);
    if (!answered || !server.running()) return false;
  }
  return true;
}

}  // namespace test
}  // namespace stun
}  // namespace trelk
