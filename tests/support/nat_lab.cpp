/*
 * Builds a small internet from Linux network namespaces on one machine and runs connection tries
 * between two hosts behind chosen kinds of NAT. The lab first makes a public namespace with a
 * bridge, a STUN server and the side program in its public role, whose port becomes the gateway
 * address. Each side then gets a host namespace, a router with nftables rules unless it is open,
 * and a side program driven by text lines over two pipes. A try leads both programs through one
 * exchange in step, and the pair runner spreads many such tries over worker threads. The lab's
 * mutex guards the namespace list, the next index and the last error, which those threads share.
 * Sides refer to their lab, so they have to be destroyed before it.
 */
#include "support/nat_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/run_program.h"


namespace trelk {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

// Where `ip netns add` leaves one entry per named namespace, so reading the directory lists them
// without running a command.
const char kNetnsDir[] = "/run/netns";
// Both addresses sit on the public bridge. The STUN server is given the two of them and two ports,
// because telling NAT filtering apart takes answers from another address and another port.
const char kPrimary[] = "198.18.0.1";
const char kAlternate[] = "198.18.0.2";
// Index k gives the router WAN 198.18.1.k, an open host 198.18.2.k, a LAN 198.19.k.0/24.
constexpr int kMaxIndex = 250;
// The descriptors the side program reads commands from and writes answers to.
constexpr int kCommandFd = 3;
constexpr int kAnswerFd = 4;

// Any result but 0 counts as failure, so the long && chains in the builds stop at the first
// command that fails.
bool run(const std::vector<std::string>& argv) { return runProgram(argv, 15000) == 0; }

// Prefixes a command so that it runs in a namespace: with ns "tnl4711-pub", {"nft", "-f", file}
// becomes ip netns exec tnl4711-pub nft -f file.
std::vector<std::string> inside(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> all{"ip", "netns", "exec", ns};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// The flush brings a late write error, such as a full disk, into the result; without it the text
// could still sit in the stream's buffer when success is reported.
bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Moves a descriptor to 10 or above, close-on-exec, so that the child's dup2 onto 3 and 4
// never meets it.
int highFd(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// Writes the nftables ruleset for one router, where `wan` is its outer address and `host` the one
// machine behind it. Connection tracking already lets replies through, so a behaviour differs only
// in how ports are mapped and which new flows from outside are redirected to the host. What is not
// redirected stays addressed to the router itself and ends in the input chain's drop. An open side
// has no router, so Side::build does not come here for it.
std::string routerRules(NatBehaviour behaviour, const std::string& wan, const std::string& host) {
  std::string mapping = "snat ip to " + wan;
  std::string inbound;
  std::string forward;
  std::string sets;
  switch (behaviour) {
    case NatBehaviour::FullCone:
      // Any outside address may reach a port the host has sent from (its mapping, port kept),
      // and no other port.
      sets = "  set sentfrom { type inet_service ; flags dynamic,timeout ; timeout 2m ; }\n";
      // The forward hook runs before source NAT, so `udp sport` is still the host's own port. Each
      // outgoing packet renews the entry's two minutes.
      forward = "oifname \"wan\" meta l4proto udp update @sentfrom { udp sport }";
      inbound = "iifname \"wan\" ip daddr " + wan + " udp dport @sentfrom dnat ip to " + host;
      break;
    case NatBehaviour::AddressRestricted:
      // Addresses the host sent to, with the host's port: only those are let in, on any of
      // their ports.
      sets = "  set contacted { type ipv4_addr . inet_service ; flags dynamic,timeout ; timeout 2m ; }\n";
      forward = "oifname \"wan\" meta l4proto udp update @contacted { ip daddr . udp sport }";
      inbound = "iifname \"wan\" ip daddr " + wan + " ip saddr . udp dport @contacted dnat ip to " + host;
      break;
    case NatBehaviour::PortRestricted:
      // No inbound rule is needed: connection tracking matches a reply by remote address and port,
      // so only the exact endpoint the host sent to gets through.
      mapping = "masquerade";
      break;
    case NatBehaviour::Symmetric:
      // Each new flow draws a random outer port, so the port that one server sees tells nothing
      // about the port used towards another peer.
      mapping = "masquerade fully-random";
      break;
    case NatBehaviour::DropUdp:
      mapping = "masquerade";
      // Drops UDP in both directions between host and outside, while other protocols still pass
      // through the masquerade.
      forward = "meta l4proto udp drop";
      break;
    case NatBehaviour::Open:
      break;
  }
  // An empty rule must leave no stray separator in its chain. A chain without a rule or a policy
  // accepts what reaches it.
  const auto rule = [](const std::string& r) { return r.empty() ? std::string() : r + " ; "; };
  std::ostringstream os;
  os << "table ip trelklab {\n"
     << sets
     << "  chain outbound { type nat hook postrouting priority srcnat ; oifname \"wan\" " << mapping << " ; }\n"
     << "  chain inbound { type nat hook prerouting priority dstnat ; " << rule(inbound) << "}\n"
     << "  chain passing { type filter hook forward priority filter ; " << rule(forward) << "}\n"
     // A router answers nothing unsolicited from outside itself.
     << "  chain router { type filter hook input priority filter ; iifname \"wan\" ct state established,related accept ;"
        " iifname \"wan\" drop ; }\n"
     << "}\n";
  return os.str();
}

// Counts what crosses the public bridge: lab addresses on both ends, or anything else.
const char kCaptureRules[] =
    "table bridge trelkcap {\n"
    "  counter inside { }\n"
    "  counter outside { }\n"
    "  chain watch {\n"
    "    arp saddr ip 198.18.0.0/15 arp daddr ip 198.18.0.0/15 return\n"
    "    ip saddr 198.18.0.0/15 ip daddr 198.18.0.0/15 counter name inside return\n"
    "    counter name outside\n"
    "  }\n"
    "  chain seenforward { type filter hook forward priority 0 ; jump watch ; }\n"
    "  chain seeninput { type filter hook input priority 0 ; jump watch ; }\n"
    "  chain seenoutput { type filter hook output priority 0 ; jump watch ; }\n"
    "}\n";

std::string randomHex(size_t bytes) {
  // One engine serves the whole process, and runPairs calls in from several threads, so each call
  // holds the lock while it draws.
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = engine() & 0xFF;
    text += digits[v >> 4];
    text += digits[v & 0xF];
  }
  return text;
}

// One shell word holding `text` as it is.
std::string quoted(const std::string& text) {
  std::string q = "'";
  // A quote inside the text closes the word, adds an escaped quote and opens the word again: it's
  // becomes 'it'\''s'.
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Names the lab makes: letters, digits and dashes only.
bool plainName(const std::string& name) {
  // NatLab::build puts a namespace name unquoted into a shell command, so a name found on the
  // system has to pass this check first. An empty name fails.
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return !name.empty();
}

uint32_t randomId() {
  const std::string hex = randomHex(4);
  // Four bytes give eight hex digits, which fit 32 bits exactly. Zero is replaced by 1, so callers
  // never get 0.
  const uint32_t id = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
  return id == 0 ? 1 : id;
}

}  // namespace

// A child process started by pid, optionally with the side program's two pipes.
struct NatLab::Process {
  // Above 0 while there is a child to end; stop() sets it back to -1, so a second stop(), as from
  // the destructor, does nothing.
  pid_t pid = -1;
  int commands = -1;  // we write
  int answers = -1;   // we read
  std::string buffer;

  ~Process() { stop(); }

  // Starts the child and, with `pipes`, ties its descriptors 3 and 4 to this object. The pipes are
  // made close-on-exec because other threads start children at the same time: one that inherited
  // the write end of `commands` would keep it open, and closing it here would no longer end the
  // side program.
  bool start(const std::vector<std::string>& args, const std::string& logPath, bool pipes) {
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (pipes) {
      if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
      if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return false;
      }
      for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) *fd = highFd(*fd);
    }
    std::vector<std::pair<int, int>> descriptors;
    if (pipes) descriptors = {{toChild[0], kCommandFd}, {fromChild[1], kAnswerFd}};
    pid = startProgram(args, logPath, descriptors);
    // The parent gives up the child's ends, so that the child's exit shows as end of file on
    // `answers`. Its own ends are stored even when the start failed, which leaves stop() to close
    // them.
    if (pipes) {
      ::close(toChild[0]);
      ::close(fromChild[1]);
      commands = toChild[1];
      answers = fromChild[0];
    }
    return pid > 0;
  }

  bool send(const std::string& line) { return writeLine(commands, line); }
  bool receive(std::string& line, int ms) { return readLine(answers, buffer, line, ms); }

  // The side program ends when its commands close; anything else gets SIGTERM. SIGKILL after 5 s.
  void stop() {
    // Closing the command pipe is itself the request to end, so a side program with pipes gets no
    // SIGTERM first.
    if (commands >= 0) {
      ::close(commands);
      commands = -1;
    } else if (pid > 0) {
      ::kill(pid, SIGTERM);
    }
    if (pid > 0) {
      int status = 0;
      (void)waitForChild(pid, 5000, status);
      pid = -1;
    }
    // Closed only after the wait: a child still writing its last answer would otherwise be hit by
    // SIGPIPE.
    if (answers >= 0) {
      ::close(answers);
      answers = -1;
    }
  }
};

const char* behaviourName(NatBehaviour behaviour) {
  switch (behaviour) {
    case NatBehaviour::Open:
      return "open";
    case NatBehaviour::FullCone:
      return "full-cone";
    case NatBehaviour::AddressRestricted:
      return "address-restricted";
    case NatBehaviour::PortRestricted:
      return "port-restricted";
    case NatBehaviour::Symmetric:
      return "symmetric";
    case NatBehaviour::DropUdp:
      return "drop-udp";
  }
  return "?";
}

// DropUdp is not in the list, as its router forwards no UDP at all; a caller who wants that case
// has to name it.
std::vector<NatBehaviour> matrixBehaviours() {
  return {NatBehaviour::Open, NatBehaviour::FullCone, NatBehaviour::AddressRestricted, NatBehaviour::PortRestricted,
          NatBehaviour::Symmetric};
}

// Finds the namespaces of every lab on the machine, this process's own included, by their "tnl"
// prefix. A directory that cannot be opened gives an empty list.
std::vector<std::string> NatLab::labNamespaces() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kNetnsDir);
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, 3, "tnl") == 0) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Throws nothing when the build fails but leaves the reason in error_. The process id in the
// prefix, as in "tnl4711-pub", lets a later run see whether the owner is still alive; it also
// means two labs in one process would collide on their names. public_ is made from prefix_, so
// prefix_ must be declared before it.
NatLab::NatLab(std::string sideProgram, std::string workDir, int rendezvousTimeoutMs)
    : sideProgram_(std::move(sideProgram)),
      workDir_(std::move(workDir)),
      prefix_("tnl" + std::to_string(::getpid()) + "-"),
      public_(prefix_ + "pub"),
      rendezvousTimeoutMs_(rendezvousTimeoutMs) {
  if (!build() && error_.empty()) error_ = "the public namespace could not be made";
}

// The servers end before their namespaces are deleted, since a running process keeps a namespace
// alive after its name has gone. The list is taken out under the lock and the slow commands run
// without it.
NatLab::~NatLab() {
  gatewayProcess_.reset();
  stund_.reset();
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    names.swap(namespaces_);
  }
  for (const std::string& ns : names) (void)run({"ip", "netns", "del", ns});
}

// Keeps the first error, the one nearest the cause. This is about the lab's own build; a side that
// fails is reported through lastError_ instead.
void NatLab::setError(const std::string& text) {
  if (error_.empty()) error_ = text;
}

std::string NatLab::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

bool NatLab::makeNamespace(const std::string& name) {
  if (!run({"ip", "netns", "add", name})) return false;
  {
    // Recorded straight after the add, so that the namespace is still deleted when one of the
    // settings below fails.
    std::lock_guard<std::mutex> lock(mutex_);
    namespaces_.push_back(name);
  }
  // No IPv6 at all: nothing but the lab's IPv4 addresses appears on the links.
  return run(inside(name, {"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"})) &&
         run(inside(name, {"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"})) &&
         run(inside(name, {"ip", "link", "set", "lo", "multicast", "off", "up"}));
}

bool NatLab::build() {
  if (::geteuid() != 0) {
    setError("the NAT lab needs root");
    return false;
  }
  for (const char* program : {"/usr/sbin/nft", "/usr/sbin/stund"}) {
    if (::access(program, X_OK) != 0) {
      setError(std::string(program) + " missing: run scripts/install-deps.sh");
      return false;
    }
  }
  // What a killed earlier run left: its namespaces, and whatever still runs in them.
  for (const std::string& ns : labNamespaces()) {
    // Skips "tnl" and reads up to the dash: "tnl4711-pub" gives 4711.
    const pid_t owner = static_cast<pid_t>(std::strtol(ns.c_str() + 3, nullptr, 10));
    // Only ESRCH proves that the owner is gone; a failure such as EPERM means that a process with
    // that id exists. errno is read directly after kill, before another call can change it.
    if (!plainName(ns) || owner <= 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    // Its servers outlived it (the side programs end with their parent).
    const std::string pids = workDir_ + "/stale-pids.txt";
    if (run({"sh", "-c", "ip netns pids " + ns + " > " + quoted(pids)})) {
      std::ifstream in(pids);
      long pid = 0;
      while (in >> pid) {
        // Ids of 1 and below are left out: 1 is init, and kill takes 0 and negative numbers as
        // process groups.
        if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    (void)run({"ip", "netns", "del", ns});
  }
  const std::string P = public_;
  if (!makeNamespace(P)) return false;
  // The /16 on the bridge takes in the servers, the routers' outer addresses and the open hosts,
  // but not the LANs in 198.19. The public namespace gets no route to those, so a host behind a
  // router is reached only through its NAT.
  const std::string rules = workDir_ + "/capture.nft";
  // Multicast off before any address: no group reports leave the bridge. A fixed MAC address: a
  // bridge otherwise takes the lowest of its ports', so every side that comes or goes would make
  // the routers' ARP entries for the servers stale.
  if (!(run(inside(P, {"ip", "link", "add", "br0", "address", "02:00:c6:12:00:01", "type", "bridge", "mcast_snooping",
                       "0"})) &&
        run(inside(P, {"ip", "link", "set", "br0", "multicast", "off"})) &&
        run(inside(P, {"ip", "addr", "add", std::string(kPrimary) + "/16", "dev", "br0"})) &&
        run(inside(P, {"ip", "addr", "add", std::string(kAlternate) + "/16", "dev", "br0"})) &&
        run(inside(P, {"ip", "link", "set", "br0", "multicast", "off", "up"})) && writeText(rules, kCaptureRules) &&
        run(inside(P, {"nft", "-f", rules})))) {
    setError("the public namespace's bridge or capture could not be made");
    return false;
  }
  stund_ = std::make_unique<Process>();
  if (!stund_->start(inside(P, {"/usr/sbin/stund", "-h", kPrimary, "-a", kAlternate, "-p", "3478", "-o", "3479"}),
                     workDir_ + "/stund.log", false)) {
    setError("stund could not be started");
    return false;
  }
  gatewayProcess_ = std::make_unique<Process>();
  std::string line;
  if (!gatewayProcess_->start(inside(P, {sideProgram_, "public", kPrimary, kAlternate}), workDir_ + "/public.log",
                              true) ||
      !gatewayProcess_->receive(line, 20000) || line.compare(0, 6, "ready ") != 0) {
    setError("the public side did not come up: " + line + " (see " + workDir_ + "/public.log)");
    return false;
  }
  gateway_ = std::string(kPrimary) + ":" + line.substr(6);
  return true;
}

bool NatLab::capturedPackets(uint64_t& inside, uint64_t& outside) const {
  const std::string path = workDir_ + "/counters-" + std::to_string(::getpid()) + ".txt";
  // runProgram gives no output: the counters go through a file.
  const std::string script = "nft list counters table bridge trelkcap > " + quoted(path);
  // The parameter `inside` hides the function of that name, hence the qualified call. When the
  // command fails, both results are left untouched.
  if (!run(test::inside(public_, {"sh", "-c", script}))) return false;
  std::ifstream in(path);
  std::string word, name;
  inside = outside = 0;
  bool found[2] = {false, false};
  while (in >> word) {
    // Remembers which counter the following "packets N" belongs to: in "counter inside { packets 5
    // bytes 300 }" the 5 goes to `inside`.
    if (word == "counter") in >> name;
    if (word == "packets") {
      uint64_t n = 0;
      in >> n;
      if (name == "inside") {
        inside = n;
        found[0] = true;
      } else if (name == "outside") {
        outside = n;
        found[1] = true;
      }
    }
  }
  return found[0] && found[1];
}

// Makes a side and starts its program; null on failure, with the reason in lastError(). Several
// threads may call it at once, as the lock covers only the index and the error and not the slow
// build.
std::unique_ptr<NatLab::Side> NatLab::addSide(NatBehaviour behaviour) {
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (nextIndex_ > kMaxIndex) {
      lastError_ = "no lab addresses left";
      return nullptr;
    }
    // An index is used up even when the build then fails, so two sides never share addresses,
    // interface names or log files.
    index = nextIndex_++;
  }
  std::unique_ptr<Side> side(new Side(*this, behaviour, index));
  if (!side->build()) {
    // The lock is declared after `side` and in an inner scope, so it is released before `side` is
    // destroyed on return. ~Side takes the same mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = side->error_;
    return nullptr;
  }
  return side;
}

NatLab::Side::Side(NatLab& lab, NatBehaviour behaviour, int index)
    : lab_(lab), behaviour_(behaviour), index_(index) {}

NatLab::Side::~Side() {
  program_.reset();
  // The namespaces go with the lab; a side's own are removed now, so a long run stays small.
  std::vector<std::string> mine{host_, router_};
  // A half-built side is handled too: router_ is empty for an open host, and the result of
  // deleting a name that was not made is ignored. Deleting a namespace destroys its veth ends and
  // with them the peer port on the public bridge. Each name leaves the lab's list, so ~NatLab does
  // not delete it again.
  for (const std::string& ns : mine) {
    if (ns.empty()) continue;
    (void)run({"ip", "netns", "del", ns});
    std::lock_guard<std::mutex> lock(lab_.mutex_);
    auto& all = lab_.namespaces_;
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (*it == ns) {
        all.erase(it);
        break;
      }
    }
  }
}

bool NatLab::Side::build() {
  const std::string k = std::to_string(index_);
  const std::string P = lab_.public_;
  host_ = lab_.prefix_ + "h" + k;
  if (!lab_.makeNamespace(host_)) {
    error_ = "namespace " + host_ + " could not be made";
    return false;
  }
  if (behaviour_ == NatBehaviour::Open) {
    address_ = "198.18.2." + k;
    const std::string port = "hp" + k;
    if (!(run({"ip", "link", "add", "eth0", "netns", host_, "type", "veth", "peer", "name", port, "netns", P}) &&
          run(inside(host_, {"ip", "addr", "add", address_ + "/16", "dev", "eth0"})) &&
          run(inside(host_, {"ip", "link", "set", "eth0", "multicast", "off", "up"})) &&
          // As any host on the internet has one; its local address comes from the route.
          run(inside(host_, {"ip", "route", "add", "default", "via", kPrimary})) &&
          run(inside(P, {"ip", "link", "set", port, "master", "br0"})) &&
          run(inside(P, {"ip", "link", "set", port, "multicast", "off", "up"})))) {
      error_ = "the open host's link could not be made";
      return false;
    }
  } else {
    router_ = lab_.prefix_ + "r" + k;
    if (!lab_.makeNamespace(router_)) {
      error_ = "namespace " + router_ + " could not be made";
      return false;
    }
    address_ = "198.19." + k + ".2";
    const std::string wan = "198.18.1." + k;
    wan_ = wan;
    const std::string lan = "198.19." + k + ".1";
    const std::string port = "rp" + k;
    const std::string rules = lab_.workDir_ + "/router-" + k + ".nft";
    // The order matters towards the end: the NAT rules are loaded before the host gets its address
    // and default route, so none of its traffic can cross the router untranslated. The rules match
    // on the interface name "wan", so that name must stay the same here and in routerRules.
    if (!(run({"ip", "link", "add", "wan", "netns", router_, "type", "veth", "peer", "name", port, "netns", P}) &&
          run({"ip", "link", "add", "lan", "netns", router_, "type", "veth", "peer", "name", "eth0", "netns", host_}) &&
          run(inside(P, {"ip", "link", "set", port, "master", "br0"})) &&
          run(inside(P, {"ip", "link", "set", port, "multicast", "off", "up"})) &&
          run(inside(router_, {"ip", "addr", "add", wan + "/16", "dev", "wan"})) &&
          run(inside(router_, {"ip", "addr", "add", lan + "/24", "dev", "lan"})) &&
          run(inside(router_, {"ip", "link", "set", "wan", "multicast", "off", "up"})) &&
          run(inside(router_, {"ip", "link", "set", "lan", "multicast", "off", "up"})) &&
          run(inside(router_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})) &&
          writeText(rules, routerRules(behaviour_, wan, address_)) &&
          run(inside(router_, {"nft", "-f", rules})) &&
          run(inside(host_, {"ip", "addr", "add", address_ + "/24", "dev", "eth0"})) &&
          run(inside(host_, {"ip", "link", "set", "eth0", "multicast", "off", "up"})) &&
          run(inside(host_, {"ip", "route", "add", "default", "via", lan})))) {
      error_ = "the router or host of side " + k + " could not be made";
      return false;
    }
  }
  program_ = std::make_unique<NatLab::Process>();
  std::vector<std::string> command{lab_.sideProgram_, "host", kPrimary, lab_.gateway_};
  if (lab_.rendezvousTimeoutMs_ > 0) command.push_back(std::to_string(lab_.rendezvousTimeoutMs_));
  if (!program_->start(inside(host_, command),
                       lab_.workDir_ + "/side-" + k + ".log", true)) {
    error_ = "the side program could not be started";
    return false;
  }
  return true;
}

bool NatLab::Side::send(const std::string& line) { return program_ && program_->send(line); }

bool NatLab::Side::receive(std::string& line, int ms) { return program_ && program_->receive(line, ms); }

// Asks the side program for its view of the NAT and reads one line: "nat", mapping, filtering,
// port preserving as 0 or 1, and the type. `ok` is set only once the whole line has been parsed,
// so the other fields count only then.
NatReading NatLab::Side::analyse() {
  NatReading reading;
  std::string line;
  if (!send("analyse") || !receive(line, 20000)) {
    reading.error = "no analysis from the side";
    return reading;
  }
  std::istringstream in(line);
  std::string word;
  int preserving = 0;
  if (!(in >> word >> reading.mapping >> reading.filtering >> preserving >> reading.ipxType) || word != "nat") {
    reading.error = "bad analysis line: " + line;
    return reading;
  }
  reading.portPreserving = preserving != 0;
  reading.ok = true;
  return reading;
}

namespace {

// "closed FDS_BEFORE FDS_AFTER SOCKETS PORTS RENDEZVOUS_MS" into the outcome.
bool readClosed(const std::string& line, SideOutcome& outcome, int& sockets, int& ports) {
  // "closed 12 12 3 1 850" reads as 12 descriptors before and after, 3 sockets, 1 port and 850 ms
  // of rendezvous. On a bad line some fields may already be written, so `ok` decides whether they
  // count.
  std::istringstream in(line);
  std::string word;
  if (!(in >> word >> outcome.fdsBefore >> outcome.fdsAfter >> sockets >> ports >> outcome.rendezvousMs) ||
      word != "closed") {
    return false;
  }
  outcome.ok = true;
  return true;
}

}  // namespace

// Runs one connection try. Both sides analyse and answer "ipx ...", each is told the other's
// answer as its peer, the server says "ready", the client reports "done ...", and after "end" both
// answer "closed ...". Each answer has to be read in this order, or a left-over line would be
// taken for the next one.
TryResult runTry(NatLab::Side& client, NatLab::Side& server, bool relayForm) {
  TryResult result;
  // Built once and sent to both sides, so that they share the same id and the same 40 hex digits.
  const std::string command = std::string(" ") + (relayForm ? "relay " : "direct ") + std::to_string(randomId()) +
                              " " + randomHex(20);
  std::string clientIpx, serverIpx, line;
  // Later steps often fail only because an earlier one did, so the first text is kept.
  const auto fail = [&](const std::string& text) {
    if (result.error.empty()) result.error = text;
  };
  if (!client.send("try client" + command) || !server.send("try server" + command)) {
    fail("a side has gone");
    return result;
  }
  // The analyses run at once; each takes at most about 10 s.
  if (!client.receive(clientIpx, 20000) || clientIpx.compare(0, 4, "ipx ") != 0) fail("client: " + clientIpx);
  if (!server.receive(serverIpx, 20000) || serverIpx.compare(0, 4, "ipx ") != 0) fail("server: " + serverIpx);
  if (!result.error.empty()) return result;
  (void)client.send("peer " + serverIpx.substr(4));
  (void)server.send("peer " + clientIpx.substr(4));
  std::string done;
  // From here on a failure no longer returns early: both sides still get "end" and their closing
  // lines are read, which also records what each one left open.
  if (!server.receive(line, 10000) || line != "ready") fail("server: " + line);
  if (!client.receive(done, 40000) || done.compare(0, 5, "done ") != 0) fail("client: " + done);
  (void)client.send("end");
  (void)server.send("end");
  std::string closed;
  if (!client.receive(closed, 30000) ||
      !readClosed(closed, result.client, result.socketsOpened, result.portsOpened)) {
    fail("client did not close: " + closed);
  }
  if (!server.receive(closed, 30000) ||
      !readClosed(closed, result.server, result.serverSocketsOpened, result.serverPortsOpened)) {
    fail("server did not close: " + closed);
  }
  std::istringstream in(done);
  std::string word;
  int reached = 0;
  // "done 1 udp 120" means reached over UDP in 120 ms and so counts as direct; with another
  // carrier the try is reached but not direct.
  if (in >> word >> reached >> result.carrier >> result.ms) {
    result.reached = reached != 0;
    result.direct = result.reached && result.carrier == "udp";
  }
  return result;
}

// Runs all pairs on up to `parallel` threads and returns the results in the order of `pairs`.
// `stopped` may be empty; otherwise the worker threads call it, possibly at the same time.
std::vector<PairRun> runPairs(NatLab& lab, const std::vector<std::pair<NatBehaviour, NatBehaviour>>& pairs,
                              int tries, int relayTries, int parallel, std::function<bool()> stopped) {
  // Sized in full beforehand: each worker writes only the element whose index it drew from `next`,
  // so no lock is needed and no element moves.
  std::vector<PairRun> runs(pairs.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < pairs.size(); i = next++) {
      PairRun& run = runs[i];
      run.client = pairs[i].first;
      run.server = pairs[i].second;
      // Both sides live for one round of the loop, so their namespaces are gone before this worker
      // builds its next pair.
      std::unique_ptr<NatLab::Side> client = lab.addSide(run.client);
      // The server is not tried when the client failed, so that its own failure cannot replace the
      // client's error.
      std::unique_ptr<NatLab::Side> server = client ? lab.addSide(run.server) : nullptr;
      if (!client || !server) {
        run.error = lab.lastError();
        continue;
      }
      // Asked before each try and not during one: a running try finishes, and the result lists may
      // end up shorter than asked for.
      const auto go = [&] { return !stopped || !stopped(); };
      for (int t = 0; t < tries && go(); ++t) run.direct.push_back(runTry(*client, *server, false));
      for (int t = 0; t < relayTries && go(); ++t) run.relay.push_back(runTry(*client, *server, true));
    }
  };
  std::vector<std::thread> threads;
  // Zero or a negative `parallel` still gives one worker. The threads use this function's locals
  // by reference, so all are joined before it returns.
  for (int t = 0; t < std::max(1, parallel); ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  return runs;
}

}  // namespace test
}  // namespace trelk
