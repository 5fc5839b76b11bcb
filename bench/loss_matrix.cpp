// The loss matrix: a stream and kernel TCP through the same link between two network namespaces
// of its own (198.18.73.0/24). First a veth pair whose two ends drop a share of what they receive
// (nftables `numgen random`, on receipt), 0, 2, 5, 10 and 20 %; then the two ends joined through VDE's
// wirefilter instead, with 2 ms and 10 ms of jitter and no loss. At each point 4 MB each way at
// once (nine times a run) and 64 MB one way, medians of the runs; the retention is a rate over the lossless rate of
// the same transport in the same run. Everything it made is removed at the end. Root only; not run
// by CI.
//
//   loss_matrix [--runs N] [--no-jitter]
//
// LOSS_MATRIX_EACH=5 moves only 4 MB each way at that loss, --runs times, and prints each sender's
// counters; LOSS_MATRIX_JITTER=2+2 moves only 64 MB through that one wirefilter delay (value+spread, ms) and
// prints what a stalled stream's sender and receiver hold (and the device namespace's IP
// reassembly counters and sockets); LOSS_MATRIX_WATCH=ms prints both streams' state, the device
// framing's receive drops by cause and its socket's queue at that interval while a transfer runs;
// LOSS_MATRIX_LOG=1 shows errors and warnings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/packet/ipx_data.h"
#include "comm/streaming/streamc.h"
#include "framework/net/udp_socket.h"
#include "stream_transfer.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/log_levels.h"
#include "support/stream_config.h"
#include "support/streamc_access.h"
#include "util/trelk_io_service.h"
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace {

using trelk::bench::Flag;
using trelk::bench::seconds;
using trelk::bench::Sink;

const char* const kNsA = "trelk-lm-a";
const char* const kNsB = "trelk-lm-b";
const char* const kAddrA = "198.18.73.1";
const char* const kAddrB = "198.18.73.2";
const char* const kDir = "/tmp/trelk-loss-matrix";
constexpr uint16_t kTcpPort = 5173;
constexpr size_t kEachWay = 4u * 1024u * 1024u;
constexpr size_t kOneWay = 64u * 1024u * 1024u;
constexpr int kWaitSeconds = 60;
constexpr int kEachWayRepeats = 9;

// The share each end of the veth pair drops once a transfer is set up; -1 on a link without the
// tables.
int g_dropPercent = -1;

bool sh(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return rc == 0;
}

// Ends the daemon named in the file and waits for it to go (a switch leaving a namespace may take
// seconds); one still there after 10 s is killed.
void killPidFile(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return;
  int pid = 0;
  const bool read = std::fscanf(f, "%d", &pid) == 1;
  std::fclose(f);
  if (!read || pid <= 1) return;
  ::kill(pid, SIGTERM);
  // Gone, or a zombie that nobody reaps (the daemon's parent, `ip netns exec`, has ended).
  const auto alive = [pid] {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return false;
    char state = 'Z';
    const bool read = std::fscanf(stat, "%*d (%*[^)]) %c", &state) == 1;
    std::fclose(stat);
    return read && state != 'Z';
  };
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (alive()) ::kill(pid, SIGKILL);
}

void teardown() {
  g_dropPercent = -1;
  for (const char* name : {"wirefilter", "swA", "swB"}) killPidFile(std::string(kDir) + "/" + name + ".pid");
  sh(std::string("ip netns del ") + kNsA);
  sh(std::string("ip netns del ") + kNsB);
  sh(std::string("rm -rf ") + kDir);
}

bool both(const std::string& a, const std::string& b) {
  return sh(std::string("ip netns exec ") + kNsA + " " + a) && sh(std::string("ip netns exec ") + kNsB + " " + b);
}

// The two namespaces with loopback up; `dev` the name of each side's end of the link.
bool namespaces() {
  return sh(std::string("mkdir -p ") + kDir) && sh(std::string("ip netns add ") + kNsA) &&
         sh(std::string("ip netns add ") + kNsB) && both("ip link set lo up", "ip link set lo up");
}

bool addresses(const std::string& devA, const std::string& devB) {
  return both("ip addr add " + std::string(kAddrA) + "/24 dev " + devA, "ip addr add " + std::string(kAddrB) + "/24 dev " + devB) &&
         both("ip link set " + devA + " up", "ip link set " + devB + " up");
}

// Each end drops `percent` of what it receives (none at 0). On receipt, not on sending: a
// datagram the output hook drops fails its send call with EPERM, which a sender sees, and a send of
// several datagrams at once tries the refused one again, so most of such a "loss" never happens.
void setDrop(int percent) {
  if (g_dropPercent < 0) return;
  both("nft flush chain inet lm in", "nft flush chain inet lm in");
  if (percent <= 0) return;
  const std::string rule = "nft add rule inet lm in numgen random mod 1000 \\< " + std::to_string(percent * 10) + " drop";
  both(rule, rule);
}

// A veth pair whose ends drop `percent` of what they receive while a transfer runs: connecting and
// opening happen on the clean link, so the rate is what the loss costs the transfer.
bool vethLink(int percent) {
  if (!namespaces() || !sh(std::string("ip link add lmva netns ") + kNsA + " type veth peer name lmvb netns " + kNsB) ||
      !addresses("lmva", "lmvb")) {
    return false;
  }
  const std::string table = "nft add table inet lm && nft add chain inet lm in '{ type filter hook input priority 0; }'";
  if (!both("sh -c \"" + table + "\"", "sh -c \"" + table + "\"")) return false;
  g_dropPercent = percent;
  return true;
}

// Each namespace's tap on a switch of its own, the two switches joined by wirefilter with `delay`
// (wirefilter's value+spread), packets free to overtake each other.
// The switches and wirefilter forward in user space, one datagram at a time through sockets of a
// few hundred kilobytes: on a loaded machine a forwarder that waits for a core overruns them and
// the link drops a quarter of a burst with no loss set. Real-time priority keeps them forwarding.
bool jitterLink(const std::string& delay) {
  const std::string d = kDir;
  const std::string prio = "chrt -f 10 ";
  return namespaces() &&
         both(prio + "vde_switch -d -s " + d + "/swA -p " + d + "/swA.pid -t lmta",
              prio + "vde_switch -d -s " + d + "/swB -p " + d + "/swB.pid -t lmtb") &&
         addresses("lmta", "lmtb") &&
         sh(std::string("ip netns exec ") + kNsA + " " + prio + "wirefilter -v " + d + "/swA:" + d + "/swB -d " + delay + " -N --daemon --pidfile " + d +
            "/wirefilter.pid");
}

// The calling thread's network namespace for its life.
class InNamespace {
 public:
  explicit InNamespace(const char* name) : self_(::open("/proc/self/ns/net", O_RDONLY)) {
    const int fd = ::open((std::string("/var/run/netns/") + name).c_str(), O_RDONLY);
    ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (self_ >= 0) {
      (void)::setns(self_, CLONE_NEWNET);
      ::close(self_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int self_;
  bool ok_ = false;
};

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

void bounded(int fd) {
  timeval tv{kWaitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Writes `out` bytes on a thread of its own while reading `in`; true when both completed.
bool exchange(int fd, size_t out, size_t in) {
  const std::vector<uint8_t> data(std::max<size_t>(out, 1), 0x5a);
  size_t sent = 0;
  std::thread writer([&] {
    while (sent < out) {
      const ssize_t n = ::send(fd, data.data() + sent, std::min<size_t>(65536, out - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  while (got < in) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  return sent == out && got == in;
}

// Kernel TCP from A to B: `up` bytes A to B and `down` bytes B to A at once; seconds, or -1.
double tcpRun(size_t up, size_t down) {
  int listener = -1;
  {
    InNamespace ns(kNsB);
    if (!ns.ok()) return -1;
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in b = address(kAddrB, kTcpPort);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(listener, 1) != 0) {
      ::close(listener);
      return -1;
    }
  }
  bool serverOk = false;
  std::atomic<bool> go{false};  // the server sends once the loss is in place
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    bounded(fd);
    for (int i = 0; i < 10000 && !go; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    serverOk = exchange(fd, down, up);
    ::close(fd);
  });
  int fd = -1;
  {
    InNamespace ns(kNsA);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  bounded(fd);
  sockaddr_in b = address(kAddrB, kTcpPort);
  setDrop(0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  setDrop(g_dropPercent);
  const auto start = std::chrono::steady_clock::now();
  go = true;
  ok = ok && exchange(fd, up, down);
  ::shutdown(fd, SHUT_RDWR);
  server.join();
  const double elapsed = seconds(start);
  ::close(fd);
  ::close(listener);
  return ok && serverOk ? elapsed : -1;
}

// A UDP socket bound in the namespace, and the endpoint the other side reaches it on.
std::shared_ptr<trelk::udp::socket> socketIn(const char* ns, const char* ip, boost::asio::ip::udp::endpoint& end) {
  InNamespace in(ns);
  if (!in.ok()) return nullptr;
  auto s = std::make_shared<trelk::udp::socket>(trelk::TrelkIoServiceSingleton::instance());
  boost::system::error_code ec;
  s->open_ipv4(ec);
  if (!ec) s->bind_port(0, ec);
  if (ec) return nullptr;
  end = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(ip), s->local_endpoint(ec).port());
  return s;
}

// What holds one sender: its time-outs, resends (of them found lost by acknowledgements), credit.
void printCounters(const char* side, const trelk_stream_s& b) {
  const auto mean = [](const auto& s) { return s.count ? static_cast<double>(s.sum) / s.count : 0.0; };
  std::fprintf(stderr, "  %s sent %u segments, %u resent, %u marked lost, %u time-outs, rto %u ms, srtt %u ms, "
               "credit mean %.1f max %u, flight mean %.1f, allowance %u\n",
               side, b.stats.sentPackets, b.stats.sentResentPackets, b.stats.reorderedOrLostPackets, b.stats.timeouts,
               b.tcb.rto, b.tcb.srtt, mean(b.tcb.cwndStat), b.tcb.cwndStat.max, mean(b.tcb.flightSizeStat),
               b.tcb.reorderAllowance);
}

// A stream from a client framing in A to a device framing in B, punched through to each other as
// two peers that know each other's address; `up` bytes A to B and `down` B to A at once. Seconds,
// or -1; `resent` the sender's retransmitted segments. `counters`: print each sender's own.
double streamRun(size_t up, size_t down, uint32_t& resent, bool counters = false) {
  setDrop(0);
  boost::asio::ip::udp::endpoint endA, endB;
  auto sa = socketIn(kNsA, kAddrA, endA);
  auto sb = socketIn(kNsB, kAddrB, endB);
  if (!sa || !sb) return -1;
  const uint32_t rendezvousId = 0x4c4d;
  auto clientTr = trelk::TransceiverUDP::createOnSocket("(client)", sa, rendezvousId, true, trelk::IPXdata(),
                                                        trelk::IPXdata(endB, endB, 0), trelk::configurationSettings());
  auto deviceTr = trelk::TransceiverUDP::createOnSocket("(device)", sb, rendezvousId, true, trelk::IPXdata(),
                                                        trelk::IPXdata(endA, endA, 0), trelk::configurationSettings());
  auto client = trelk::PacketFraming::create("(client)", true, trelk::test::mirroredCrypto(true), clientTr, nullptr, nullptr);
  auto device = trelk::PacketFraming::create("(device)", false, trelk::test::mirroredCrypto(false), deviceTr, nullptr, nullptr);
  for (int i = 0; i < 5000 && !(client->isUnique() && device->isUnique()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto config = trelk::test::defaultStreamConfig();
  auto peer = trelk::test::StreamCAccess::passive(device, 0x1001, *config);
  auto local = client->getStreamManager()->open(client, config, 8000);
  double elapsed = -1;
  if (local && peer) {
    for (int i = 0; i < 5000 && !peer->isOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setDrop(g_dropPercent);
    // The handlers own what they use: a stalled transfer may complete after the return.
    const auto data = std::make_shared<const std::vector<uint8_t>>(std::max(up, down), 0x5a);
    auto upSink = std::make_shared<Sink>(peer, std::max<size_t>(up, 1));
    auto downSink = std::make_shared<Sink>(local, std::max<size_t>(down, 1));
    const auto upFlag = std::make_shared<Flag>(), downFlag = std::make_shared<Flag>();
    Flag& upWritten = *upFlag;
    Flag& downWritten = *downFlag;
    const auto start = std::chrono::steady_clock::now();
    if (up > 0) upSink->start();
    if (down > 0) downSink->start();
    if (up > 0) local->asyncWriteAll(data->data(), up, [data, upFlag](const boost::system::error_code&, size_t n) { upFlag->set(n); });
    if (down > 0) peer->asyncWriteAll(data->data(), down, [data, downFlag](const boost::system::error_code&, size_t n) { downFlag->set(n); });
    // LOSS_MATRIX_WATCH=ms: the sender's and receiver's state at that interval while it runs.
    std::atomic<bool> watching{std::getenv("LOSS_MATRIX_WATCH") != nullptr};
    std::thread watcher([&] {
      const int every = watching ? std::max(10, std::atoi(std::getenv("LOSS_MATRIX_WATCH"))) : 0;
      auto c = std::dynamic_pointer_cast<trelk::StreamC>(local);
      for (int tick = 0; watching && c && tick < kWaitSeconds * 1000 / every; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(every));
        const trelk_stream_s b = trelk::test::StreamCAccess::block(*c);
        const trelk_stream_s pb = trelk::test::StreamCAccess::block(*peer);
        std::fprintf(stderr, "  %5d ms: first %u last %u next %u credit %u flight %u pending %u rto %u srtt %u "
                     "time-outs %u resent %u lost %u allowance %u ssthresh %u | recv next %u top %u max %u, resent received %u\n",
                     (tick + 1) * every, b.tcb.xmitFirst, b.tcb.xmitLastSent, b.tcb.xmitSeq, utrelk_cwnd_get(&b.tcb.cwnd),
                     b.tcb.flightSize, b.tcb.retransPending, b.tcb.rto, b.tcb.srtt, b.stats.timeouts,
                     b.stats.sentResentPackets, b.stats.reorderedOrLostPackets, b.tcb.reorderAllowance, b.tcb.ssThreshold,
                     pb.tcb.recvNext, pb.tcb.recvTop, pb.tcb.recvMax, pb.stats.receivedResentPackets);
        const auto& drops = device->receiveDrops();
        std::fprintf(stderr, "    device drops: header %llu, decryption %llu, no streams %llu\n",
                     static_cast<unsigned long long>(drops.header.load()), static_cast<unsigned long long>(drops.decryption.load()),
                     static_cast<unsigned long long>(drops.noStreams.load()));
        (void)std::system((std::string("ip netns exec ") + kNsB + " sh -c 'grep Ip: /proc/net/snmp | tail -1; cat /proc/sys/net/ipv4/ipfrag_high_thresh' >&2").c_str());
        (void)std::system((std::string("ip netns exec ") + kNsB + " awk 'NR>1{print \"    device socket rx_queue \" $5 \" drops \" $13}' /proc/net/udp >&2").c_str());
      }
    });
    const bool ok = (up == 0 || (upSink->done.wait(kWaitSeconds) && upSink->done.count() == up && upWritten.wait(10))) &&
                    (down == 0 || (downSink->done.wait(kWaitSeconds) && downSink->done.count() == down && downWritten.wait(10)));
    if (ok) elapsed = seconds(start);
    watching = false;
    watcher.join();
    if (counters) {
      if (auto c = std::dynamic_pointer_cast<trelk::StreamC>(local)) printCounters("client", trelk::test::StreamCAccess::block(*c));
      printCounters("device", trelk::test::StreamCAccess::block(*peer));
    }
    if (auto c = std::dynamic_pointer_cast<trelk::StreamC>(local)) {
      const trelk_stream_s b = trelk::test::StreamCAccess::block(*c);
      resent = b.stats.sentResentPackets;
      if (!ok) {
        std::fprintf(stderr, "  stalled: state %u, %u of %zu bytes read, %u time-outs, %u resent, %u marked lost, rto %u, "
                     "allowance %u, first/last sent/next %u/%u/%u, credit %u\n",
                     b.tcb.streamState, static_cast<unsigned>(upSink->done.count()), up, b.stats.timeouts,
                     b.stats.sentResentPackets, b.stats.reorderedOrLostPackets, b.tcb.rto, b.tcb.reorderAllowance,
                     b.tcb.xmitFirst, b.tcb.xmitLastSent, b.tcb.xmitSeq, utrelk_cwnd_get(&b.tcb.cwnd));
        const trelk_stream_xmit_buffer& first = b.tcb.xmitBuffers[b.tcb.xmitFirst % b.tcb.cfg.xmitWinSize];
        std::fprintf(stderr, "  first record: seq %u, %u bytes, state %u, sent %u times more, flag %u, order %u of %u; "
                     "resends pending %u, flight %u, ssthresh %u, fast recovery %u\n",
                     first.seq, first.size, first.xstate, first.nRetrans, first.retransFlag, first.sendOrder, b.tcb.sendCount,
                     b.tcb.retransPending, b.tcb.flightSize, b.tcb.ssThreshold, b.tcb.fastRecovery);
        for (int snap = 0; snap < 2; ++snap) {
          const trelk_stream_s sb = trelk::test::StreamCAccess::block(*c);
          unsigned sentRecords = 0, flagged = 0;
          for (uint32_t s = sb.tcb.xmitFirst; s != sb.tcb.xmitLastSent; ++s) {
            const trelk_stream_xmit_buffer& r = sb.tcb.xmitBuffers[s % sb.tcb.cfg.xmitWinSize];
            sentRecords += r.xstate == B_SENT;
            flagged += r.xstate == B_SENT && r.retransFlag != 0;
          }
          const trelk_clock_stamp t = trelkGetStamp();
          std::fprintf(stderr, "  sender ring: %u sent records, %u flagged; time-out in %lld ms, %u in a row, %u time-outs, "
                       "first resent %u times, credit %u\n", sentRecords, flagged,
                       static_cast<long long>(trelkStampDiff(&sb.tcb.dataTimeoutStamp, &t)), sb.tcb.timeoutsInRow,
                       sb.stats.timeouts, sb.tcb.xmitBuffers[sb.tcb.xmitFirst % sb.tcb.cfg.xmitWinSize].nRetrans,
                       utrelk_cwnd_get(&sb.tcb.cwnd));
          if (snap == 0) std::this_thread::sleep_for(std::chrono::seconds(5));
        }
        // What waits unread in each side's sockets (rx_queue) and what their buffers dropped.
        for (const char* ns : {kNsA, kNsB}) {
          std::fprintf(stderr, "  sockets in %s:\n", ns);
          (void)std::system((std::string("ip netns exec ") + ns + " cat /proc/net/udp >&2").c_str());
          (void)std::system((std::string("ip netns exec ") + ns + " ip -s link show >&2").c_str());
        }
        (void)std::system((std::string("ps -o pid,stat,pcpu,cmd -p $(cat ") + kDir + "/wirefilter.pid) >&2").c_str());
        const trelk_stream_s pb = trelk::test::StreamCAccess::block(*peer);
        const trelk_stream_recv_buffer& slot = pb.tcb.recvBuffers[(pb.tcb.recvTop - pb.tcb.recvBase) % pb.tcb.cfg.recvWinSize];
        std::fprintf(stderr, "  receiver's slot of its first hole: seq %u, size %u, consumed %u; base %u, resent received %u\n", slot.seq,
                     slot.size, slot.consumed, pb.tcb.recvBase, pb.stats.receivedResentPackets);
        std::fprintf(stderr, "  receiver: state %u, next/top/max %u/%u/%u, framings open %d/%d\n", pb.tcb.streamState,
                     pb.tcb.recvNext, pb.tcb.recvTop, pb.tcb.recvMax, client->isOpen() ? 1 : 0, device->isOpen() ? 1 : 0);
      }
    }
  }
  if (local) local->release();
  if (peer) peer->release();
  (void)client->framingClose();
  (void)device->framingClose();
  return elapsed;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Point {
  std::string label;
  double streamEach = -1, tcpEach = -1, streamOne = -1, tcpOne = -1;  // MB/s, medians
  double streamEachSeconds = -1;
  uint32_t resent = 0;  // of the 64 MB stream, median run
};

// Runs the four transfers `runs` times on the link made by `make`; medians in MB/s.
Point measure(const std::string& label, int runs, const std::function<bool()>& make) {
  Point p;
  p.label = label;
  teardown();
  if (!make()) {
    std::fprintf(stderr, "%s: the link could not be made\n", label.c_str());
    teardown();
    return p;
  }
  std::vector<double> se, te, so, to, ses;
  std::vector<uint32_t> resent;
  for (int r = 0; r < runs; ++r) {
    uint32_t rs = 0;
    // TCP moves 4 MB each way in about 10 ms, too short for one transfer to say much: each run
    // repeats it, and the median is of every repeat.
    double a = -1, b = -1;
    for (int k = 0; k < kEachWayRepeats; ++k) {
      a = streamRun(kEachWay, kEachWay, rs);
      if (a > 0) se.push_back(kEachWay / a / 1e6), ses.push_back(a);
      b = tcpRun(kEachWay, kEachWay);
      if (b > 0) te.push_back(kEachWay / b / 1e6);
    }
    const double c = streamRun(kOneWay, 0, rs);
    if (c > 0) so.push_back(kOneWay / c / 1e6), resent.push_back(rs);
    const double d = tcpRun(kOneWay, 0);
    if (d > 0) to.push_back(kOneWay / d / 1e6);
    std::fprintf(stderr, "  %s run %d: stream %.2f s / %.2f s, tcp %.2f s / %.2f s, resent %u\n", label.c_str(), r, a, c,
                 b, d, rs);
  }
  p.streamEach = median(se);
  p.tcpEach = median(te);
  p.streamOne = median(so);
  p.tcpOne = median(to);
  p.streamEachSeconds = median(ses);
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::string("-") : std::to_string(v.front()).substr(0, 6) + "-" + std::to_string(v.back()).substr(0, 6);
  };
  std::fprintf(stderr, "  %s 4 MB each way, MB/s of %zu / %zu transfers: stream %s, TCP %s; stream seconds %s\n",
               label.c_str(), se.size(), te.size(), spread(se).c_str(), spread(te).c_str(), spread(ses).c_str());
  if (!resent.empty()) {
    std::sort(resent.begin(), resent.end());
    p.resent = resent[resent.size() / 2];
  }
  teardown();
  return p;
}

void printTable(const char* title, const std::vector<Point>& points) {
  std::printf("\n%s\n\n| link | stream 4 MB each way | TCP 4 MB each way | stream 64 MB | TCP 64 MB | retention stream / TCP (each way; 64 MB) | ratio (each way; 64 MB) | 64 MB segments resent |\n|---|---|---|---|---|---|---|---|\n",
              title);
  const Point& base = points.front();
  for (const Point& p : points) {
    const double rse = p.streamEach / base.streamEach, rte = p.tcpEach / base.tcpEach;
    const double rso = p.streamOne / base.streamOne, rto = p.tcpOne / base.tcpOne;
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f / %.2f; %.2f / %.2f | %.2f; %.2f | %u |\n", p.label.c_str(),
                p.streamEach, p.tcpEach, p.streamOne, p.tcpOne, rse, rte, rso, rto, rse / rte, rso / rto, p.resent);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool jitter = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--no-jitter") == 0) jitter = false;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "loss_matrix makes network namespaces: run it as root\n");
    return 2;
  }
  trelk::test::ConfigurationAccess::markLocated();
  trelk::test::logOnly(std::getenv("LOSS_MATRIX_LOG") ? trelk::LogMask::FATAL | trelk::LogMask::ERR | trelk::LogMask::WARN : trelk::LogMask::FATAL);
  if (const char* only = std::getenv("LOSS_MATRIX_EACH")) {  // 4 MB each way at one loss, with counters
    teardown();
    if (vethLink(std::atoi(only))) {
      for (int r = 0; r < runs; ++r) {
        uint32_t rs = 0;
        std::printf("stream 4 MB each way: %.3f s\n", streamRun(kEachWay, kEachWay, rs, true));
        std::printf("TCP 4 MB each way: %.3f s\n", tcpRun(kEachWay, kEachWay));
      }
    }
    teardown();
    return 0;
  }
  if (const char* only = std::getenv("LOSS_MATRIX_JITTER")) {  // one jitter point, for a look at it
    uint32_t rs = 0;
    teardown();
    if (jitterLink(only)) {
      const double t = streamRun(kOneWay, 0, rs);
      std::printf("stream 64 MB: %.2f s, %u segments resent\n", t, rs);
    }
    teardown();
    return 0;
  }
  std::vector<Point> loss;
  for (int percent : {0, 2, 5, 10, 20}) {
    loss.push_back(measure(std::to_string(percent) + " % loss", runs, [percent] { return vethLink(percent); }));
  }
  printTable("MB/s, medians; veth pair, nftables random drop in each direction:", loss);
  std::printf("\n20 %% loss, 4 MB each way: stream done in %.1f s\n", loss.back().streamEachSeconds);
  if (jitter) {
    std::vector<Point> jittered;
    jittered.push_back(measure("wirefilter, no jitter", runs, [] { return jitterLink("0"); }));
    jittered.push_back(measure("2 ms jitter", runs, [] { return jitterLink("2+2"); }));
    jittered.push_back(measure("10 ms jitter", runs, [] { return jitterLink("10+10"); }));
    printTable("MB/s, medians; wirefilter between the namespaces, no loss:", jittered);
  }
  teardown();
  return 0;
}
