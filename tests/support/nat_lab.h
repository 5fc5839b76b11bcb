#pragma once
// A laboratory of NATs in network namespaces, 198.18.0.0/15 only, for hole punching between two
// hosts behind routers that behave as home and carrier routers do.
//
// The "public" namespace holds a bridge with 198.18.0.1 and 198.18.0.2 (stund on both, ports
// 3478 and 3479) and a relay gateway on 198.18.0.1. Each side is a host namespace: an open host
// sits on the bridge itself with 198.18.2.k; any other host 198.19.k.2 sits behind its router
// namespace (LAN 198.19.k.1/24, WAN 198.18.1.k on the bridge), whose nftables rules give it one
// NAT behaviour. Each host runs the side program (tests/support/nat_side), which speaks a line
// protocol with the lab on descriptors 3 (commands) and 4 (replies).
//
// Everything the lab makes (namespaces with their veths and nftables tables, processes) goes when
// its owner goes, also after a failure; namespaces that a killed earlier run left are removed
// when a new lab starts. Needs root, ip(8), nft(8) and stund. No GoogleTest in here: the matrix
// program uses it too.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace trelk {
namespace test {

enum class NatBehaviour {
  Open,               // public address, no NAT, no filter
  FullCone,           // endpoint-independent mapping and filtering
  AddressRestricted,  // endpoint-independent mapping, inbound only from addresses sent to
  PortRestricted,     // endpoint-independent mapping, address-and-port-dependent filtering
  Symmetric,          // address-and-port-dependent mapping
  DropUdp,            // a router that lets no UDP through at all (TCP passes)
};

// "open", "full-cone", "address-restricted", "port-restricted", "symmetric", "drop-udp".
const char* behaviourName(NatBehaviour behaviour);
// The five behaviours of the matrix, in the order above.
std::vector<NatBehaviour> matrixBehaviours();

// What the NAT analysis run on a host named.
struct NatReading {
  bool ok = false;
  std::string mapping;    // "BLOCKED", "NO_NAT", "NAT", "INDEPENDENT", "ADDRESS_DEPENDENT", "PORT_DEPENDENT"
  std::string filtering;  // "PENDING", "INDEPENDENT", "ADDRESS_DEPENDENT", "PORT_DEPENDENT"
  bool portPreserving = false;
  int ipxType = 0;  // the type byte the host would hand its peer
  std::string error;
};

// What one side reported of one try.
struct SideOutcome {
  bool ok = false;  // the side's part ran to its end (not: the exchange succeeded)
  int fdsBefore = -1;
  int fdsAfter = -1;
  double rendezvousMs = -1;  // when its rendezvous ended by itself, from its start; -1: not in time
  std::string error;
};

struct TryResult {
  bool reached = false;   // the client's request was answered by the peer
  bool direct = false;    // ... over the punched UDP path
  std::string carrier;    // "udp", "relay" or "none"
  double ms = 0;          // from the start of the rendezvous to the answer (or to giving up)
  int socketsOpened = 0;  // RendezvousStats of the client's UDP carrier
  int portsOpened = 0;
  int serverSocketsOpened = 0;
  int serverPortsOpened = 0;
  SideOutcome client;
  SideOutcome server;
  std::string error;  // empty when both sides did their part
};

class NatLab {
 public:
  class Side;

  // Builds the public namespace and starts stund and the gateway. `sideProgram` is the path of
  // the side program; `workDir` an existing folder for configuration and logs. Each host's
  // rendezvous gives up after `rendezvousTimeoutMs` (0: the configuration's default).
  NatLab(std::string sideProgram, std::string workDir, int rendezvousTimeoutMs = 0);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A host with the behaviour, its router and its side program; null (and lastError()) when it
  // could not be made. Safe to call from several threads.
  std::unique_ptr<Side> addSide(NatBehaviour behaviour);
  std::string lastError() const;

  // Packets seen on the public namespace's bridge (bridged, received or sent there) whose
  // addresses both lie in 198.18.0.0/15, and all others (ARP among lab addresses not counted).
  bool capturedPackets(uint64_t& inside, uint64_t& outside) const;

  // "tnl<pid>-": the prefix of every namespace this lab makes.
  const std::string& prefix() const { return prefix_; }
  // Names of every namespace whose name starts with "tnl" and that exists now.
  static std::vector<std::string> labNamespaces();

  const std::string& gatewayAddress() const { return gateway_; }
  // The public namespace (the bridge, stund, the gateway).
  const std::string& publicNamespace() const { return public_; }

 private:
  friend class Side;
  struct Process;
  bool build();
  bool makeNamespace(const std::string& name);
  void setError(const std::string& text);

  const std::string sideProgram_;
  const std::string workDir_;
  const std::string prefix_;
  const std::string public_;
  const int rendezvousTimeoutMs_;
  std::string error_;
  std::string gateway_;  // "198.18.0.1:port"
  std::unique_ptr<Process> stund_;
  std::unique_ptr<Process> gatewayProcess_;
  mutable std::mutex mutex_;  // next index, the namespace list, the last error
  int nextIndex_ = 1;
  std::vector<std::string> namespaces_;
  std::string lastError_;
};

class NatLab::Side {
 public:
  ~Side();
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  NatBehaviour behaviour() const { return behaviour_; }
  // The host's own address.
  const std::string& address() const { return address_; }
  // The host's namespace, and its router's public address (empty for an open host).
  const std::string& hostNamespace() const { return host_; }
  const std::string& wanAddress() const { return wan_; }
  // Runs the NAT analysis on the host (at most ~15 s).
  NatReading analyse();

 private:
  friend class NatLab;
  friend TryResult runTry(NatLab::Side& client, NatLab::Side& server, bool relayForm);
  Side(NatLab& lab, NatBehaviour behaviour, int index);
  bool build();
  // One line to the side program; false once it has gone.
  bool send(const std::string& line);
  // The next line within `ms`; false on time-out or end.
  bool receive(std::string& line, int ms);

  NatLab& lab_;
  const NatBehaviour behaviour_;
  const int index_;
  std::string host_;
  std::string router_;
  std::string address_;
  std::string wan_;
  std::string error_;
  std::unique_ptr<NatLab::Process> program_;
};

// One try: both hosts analyse their NAT, exchange their IPX data through the lab, run the
// rendezvous on their STUN sockets with one id and exchange one request over a client-role and a
// server-role packet framing. With `relayForm` the client's framing comes from the framing
// factory with a TCP relay to the lab's gateway beside the UDP carrier, and the server's framing
// holds a relay of the same gateway connection id. Every wait is bounded; a try whose sides both
// answer in time lasts at most the rendezvous time-out and a few seconds.
TryResult runTry(NatLab::Side& client, NatLab::Side& server, bool relayForm);

// The tries of one ordered pair: `tries` in the direct form, then `relayTries` in the relay form,
// all between the same two sides.
struct PairRun {
  NatBehaviour client = NatBehaviour::Open;
  NatBehaviour server = NatBehaviour::Open;
  std::vector<TryResult> direct;
  std::vector<TryResult> relay;
  std::string error;  // the sides could not be made
};

// Every pair in its own sides, up to `parallel` pairs at once; the results in the pairs' order.
// Once `stopped` (when given) says so, no further try starts.
std::vector<PairRun> runPairs(NatLab& lab, const std::vector<std::pair<NatBehaviour, NatBehaviour>>& pairs,
                              int tries, int relayTries, int parallel, std::function<bool()> stopped = nullptr);

}  // namespace test
}  // namespace trelk
