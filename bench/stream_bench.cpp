// One-way stream throughput: 64 MB over a stream between two packet framings on loopback UDP
// (AES data mode, the stream defaults), beside a kernel TCP connection on loopback moving the same
// bytes and a bare EVP loop protecting and checking the same 1400-byte segments (the crypto
// ceiling of one core), once through the test proxy and once direct (the two transceivers
// punched through to each other, no proxy); then the stream again with 2 % and 5 % loss, over two framings joined in
// memory (no sockets, no proxy), and on eight connections at once beside one; last the loss
// curve, 4 MB each way at 0 to 20 % loss. Medians of the repetitions and their ratios close the
// run. STREAM_WSRF=1 in the environment opens the streams with acknowledge-on-receipt
// and selective acknowledgement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/streaming/streamc.h"
#include "support/log_levels.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/memory_framing.h"
#include "support/stream_config.h"
#include "support/streamc_access.h"
#include "stream_transfer.h"

namespace {

using trelk::bench::Flag;
using trelk::bench::seconds;
using trelk::bench::Sink;

// Binary megabytes going in, decimal megabytes coming out: 64 * 1024 * 1024 is 67,108,864 bytes,
// and the rates divide by 1e6, so a transfer that takes 2 s is recorded as 33.6 MB/s.
constexpr size_t kTotal = 64u * 1024u * 1024u;
constexpr size_t kSegment = 1400;

// Every repetition's figure; the summary prints the median.
std::map<std::string, std::vector<double>> g_runs;
// The running median of g_runs under the same name. The keys are the labels passed to record(),
// and the ratios in main() look them up by exact spelling.
std::map<std::string, double> g_mbps;
// Kept in the order the runs finish. A run that fails returns before it appends, so its loss rate
// has no row in the printed curve.
std::vector<std::pair<long, double>> g_lossCurve;  // (loss %, MB/s each way)

// Recomputes the median after every repetition, so the summary is usable even if a later
// repetition fails. It sorts a copy, which leaves g_runs in the order of arrival. With runs of 30,
// 50 and 34 MB/s the stored figure goes from 30 to 40 (the mean of the two) to 34 (the middle
// one).
void record(const std::string& name, double mbps) {
  g_runs[name].push_back(mbps);
  std::vector<double> v = g_runs[name];
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  g_mbps[name] = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One stream from framing a to a passive stream on framing b; true when all bytes arrived.
bool moveOverStream(const std::shared_ptr<trelk::Framing>& a, const std::shared_ptr<trelk::Framing>& b,
                    const std::vector<uint8_t>& data, double& elapsed) {
  auto config = trelk::test::defaultStreamConfig();
  // The variable is tested for presence alone, so STREAM_WSRF=0 turns both options on as well.
  // They are set before either end is created, so both ends start from the same configuration.
  if (getenv("STREAM_WSRF")) config->enableWSRF = config->enableSACK = 1;
  uint16_t tag = 0x1001;
  auto peer = trelk::test::StreamCAccess::passive(b, tag, *config);
  auto local = a->getStreamManager()->open(a, config, 8000);
  if (!local || !peer) return false;
  // Polls for up to about 5 s until the passive end is open. This comes before the clock starts,
  // so the time to open the stream is not counted in the throughput.
  for (int i = 0; i < 5000 && !peer->isOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The sink hands a shared pointer to itself to its read handler, so it has to be owned by a
  // shared_ptr before start() is called.
  auto sink = std::make_shared<Sink>(peer, data.size());
  const auto start = std::chrono::steady_clock::now();
  // The first read is posted before the write, so the receiver is already taking bytes when the
  // first data arrives.
  sink->start();
  Flag written;
  local->asyncWriteAll(data.data(), data.size(),
                       [&written](const boost::system::error_code&, size_t n) { written.set(n); });
  // The byte count is checked as well as the flag, because the sink also sets its flag when a read
  // ends in an error, and then with fewer bytes than asked for.
  const bool ok = written.wait(600) && sink->done.wait(600) && sink->done.count() == data.size();
  elapsed = seconds(start);
  // The figures are taken before release(), while both ends are still held. The average window is
  // guarded against a count of zero, which would otherwise divide by zero.
  if (auto c = std::dynamic_pointer_cast<trelk::StreamC>(local)) {
    const trelk_stream_s blk = trelk::test::StreamCAccess::block(*c);
    std::printf("  sender: %u packets, %u resent, %u timeouts, cwnd min/max/avg %u/%u/%u, rtt min/max %u/%u ms\n",
                blk.stats.sentPackets, blk.stats.sentResentPackets, blk.stats.timeouts, blk.tcb.cwndStat.min,
                blk.tcb.cwndStat.max, blk.tcb.cwndStat.count ? blk.tcb.cwndStat.sum / blk.tcb.cwndStat.count : 0,
                blk.tcb.rttStat.min, blk.tcb.rttStat.max);
    const trelk_stream_s pb = trelk::test::StreamCAccess::block(*peer);
    std::printf("  receiver: %u packets sent\n", pb.stats.sentPackets);
  }
  local->release();
  peer->release();
  return ok;
}

// Repeatable key bytes: each is 7 more than the one before, modulo 256. Seed 1 gives 1, 8, 15 and
// so on, and wraps at index 37, where 260 becomes 4.
std::vector<uint8_t> material(uint8_t seed) {
  std::vector<uint8_t> m(96);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
  return m;
}

// Runs the transfer without sockets or a proxy, so its figure set beside "stream" shows what the
// UDP path costs. A new pair is made for every repetition, so no stream state carries over from
// the one before.
void streamOverMemoryPair(benchmark::State& state, double loss, const char* name) {
  const std::vector<uint8_t> data(kTotal, 0x5a);
  for (auto _ : state) {
    auto a = trelk::test::MemoryFraming::create("bench_a", true);
    auto b = trelk::test::MemoryFraming::create("bench_b", false);
    trelk::test::MemoryFraming::join(a, b);
    a->setRecording(false);
    b->setRecording(false);
    // Both ends get the same 96 bytes and opposite values of the flag. Different material on the
    // two sides would leave them without common keys.
    if (!a->useAes(true, material(1)) || !b->useAes(false, material(1))) {
      state.SkipWithError("AES setup failed");
      return;
    }
    a->setLoss(loss, 11);
    b->setLoss(loss, 12);
    double elapsed = 0;
    if (!moveOverStream(a, b, data, elapsed)) {
      state.SkipWithError("the stream did not deliver");
      return;
    }
    state.SetIterationTime(elapsed);
    record(name, kTotal / elapsed / 1e6);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Both framings chose their carrier, or the run is marked failed.
bool connected(benchmark::State& state, trelk::test::FramingPeers& peers) {
  // Called before any loss is set on the proxy, so the choice of carrier happens on an undisturbed
  // path and its 5 s limit holds for the lossy runs too.
  if (peers.waitChosen(5000)) return true;
  state.SkipWithError("the framings did not connect");
  return false;
}

// The loss is a fraction, not a percentage, and applies to each direction separately, so
// acknowledgements are dropped as well as data. At 0.02 a datagram and its answer both get through
// with a chance of 0.98 * 0.98, about 96 %.
void dropBothWays(trelk::test::FramingPeers& peers, double loss) {
  const trelk::test::LossyUdpProxy::Faults faults{loss, 0, 0, 0, 0};
  peers.proxy.setFaults(trelk::test::LossyUdpProxy::TO_SERVER, faults);
  peers.proxy.setFaults(trelk::test::LossyUdpProxy::TO_CLIENT, faults);
}

// Two packet framings over UDP on loopback, through the seeded proxy (which forwards on a
// thread of its own, and drops and reorders when asked), or direct.
void streamOverPacketFramings(benchmark::State& state, double loss, const char* name, bool direct = false) {
  const std::vector<uint8_t> data(kTotal, 0x5a);
  for (auto _ : state) {
    // The two cases use different constructor arguments, so the object is built through a pointer.
    // It is rebuilt for every repetition, which gives each one new framings and a new stream.
    std::unique_ptr<trelk::test::FramingPeers> made =
        direct ? std::make_unique<trelk::test::FramingPeers>(trelk::test::FramingPeers::kDirect)
               : std::make_unique<trelk::test::FramingPeers>(28);
    trelk::test::FramingPeers& peers = *made;
    peers.proxy.setCapture(false);
    if (!connected(state, peers)) return;
    // Set after the framings are connected but before moveOverStream() opens the stream, so here
    // the opening itself runs under loss. The loss curve opens its stream first and adds the loss
    // afterwards.
    if (loss > 0) dropBothWays(peers, loss);
    double elapsed = 0;
    if (!moveOverStream(peers.client, peers.device, data, elapsed)) {
      state.SkipWithError("the stream did not deliver");
      return;
    }
    state.SetIterationTime(elapsed);
    record(name, kTotal / elapsed / 1e6);
  }
  // The rate the library prints comes from this total and the times given to SetIterationTime():
  // three repetitions make 201,326,592 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The loss curve: 4 MB each way at once over two packet framings through the proxy, which drops
// state.range(0) percent of the datagrams in each direction; MB/s each way.
void BM_StreamLossCurve(benchmark::State& state) {
  constexpr size_t kEachWay = 4u * 1024u * 1024u;
  // The argument is a whole percentage, which the proxy takes as a fraction: 5 becomes 0.05.
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const std::vector<uint8_t> data(kEachWay, 0x5a);
  for (auto _ : state) {
    trelk::test::FramingPeers peers(29);
    peers.proxy.setCapture(false);
    if (!connected(state, peers)) return;
    auto config = trelk::test::defaultStreamConfig();
    auto peer = trelk::test::StreamCAccess::passive(peers.device, 0x1001, *config);
    auto local = peers.client->getStreamManager()->open(peers.client, config, 8000);
    if (!local || !peer) {
      state.SkipWithError("no stream");
      return;
    }
    for (int i = 0; i < 5000 && !peer->isOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The stream is already open at this point, so even at 20 % the loss affects the transfer and
    // not the opening.
    dropBothWays(peers, loss);
    // Each sink reads at the far end of its direction: "up" counts at the device what the client
    // wrote, "down" counts at the client what the device wrote.
    auto up = std::make_shared<Sink>(peer, kEachWay);
    auto down = std::make_shared<Sink>(local, kEachWay);
    const auto start = std::chrono::steady_clock::now();
    up->start();
    down->start();
    Flag upWritten, downWritten;
    local->asyncWriteAll(data.data(), kEachWay, [&](const boost::system::error_code&, size_t n) { upWritten.set(n); });
    peer->asyncWriteAll(data.data(), kEachWay, [&](const boost::system::error_code&, size_t n) { downWritten.set(n); });
    // The waits run one after the other, but both directions move at the same time, so the elapsed
    // time is that of the slower one. Both counts are compared because a sink that met an error
    // also reports itself done.
    const bool ok = up->done.wait(600) && down->done.wait(600) && upWritten.wait(60) && downWritten.wait(60) &&
                    up->done.count() == kEachWay && down->done.count() == kEachWay;
    const double elapsed = seconds(start);
    // Both ends are released before the result is looked at, so a failed run lets go of its
    // streams too.
    local->release();
    peer->release();
    if (!ok) {
      state.SkipWithError("the streams did not deliver");
      return;
    }
    state.SetIterationTime(elapsed);
    // Bytes of one direction over the time of both: 4,194,304 bytes each way in 0.5 s is recorded
    // as 8.4 MB/s, not twice that.
    g_lossCurve.emplace_back(static_cast<long>(state.range(0)), kEachWay / elapsed / 1e6);
  }
}

void BM_StreamPacketFramingsUdp(benchmark::State& state) { streamOverPacketFramings(state, 0.0, "stream"); }
void BM_StreamPacketFramingsUdpDirect(benchmark::State& state) {
  streamOverPacketFramings(state, 0.0, "stream direct", true);
}
void BM_StreamPacketFramingsUdpLoss2(benchmark::State& state) {
  streamOverPacketFramings(state, 0.02, "stream 2% loss");
}
void BM_StreamPacketFramingsUdpLoss5(benchmark::State& state) {
  streamOverPacketFramings(state, 0.05, "stream 5% loss");
}
void BM_StreamMemoryPairAes(benchmark::State& state) { streamOverMemoryPair(state, 0.0, "stream, no sockets"); }

// Eight connections (two framings and the proxy each) with one stream each, 8 MB one way on all
// at once; the aggregate beside one such connection alone in the same run.
void BM_StreamEightConnections(benchmark::State& state) {
  constexpr size_t kEach = 8u * 1024u * 1024u;
  const size_t connections = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> data(kEach, 0x5a);
  for (auto _ : state) {
    std::vector<std::unique_ptr<trelk::test::FramingPeers>> peers;
    // All connections are made and have chosen their carrier before the first mover starts, so the
    // setup of one does not overlap the transfer of another.
    for (size_t i = 0; i < connections; ++i) {
      peers.push_back(std::make_unique<trelk::test::FramingPeers>(static_cast<uint32_t>(40 + i)));
      peers.back()->proxy.setCapture(false);
      if (!connected(state, *peers.back())) return;
    }
    std::vector<double> elapsed(connections, 0);
    // One char per thread rather than vector<bool>, which packs its elements into shared words:
    // threads that write neighbouring bits there would race.
    std::vector<char> ok(connections, 0);
    std::vector<std::thread> movers;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < connections; ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      // Each thread writes its own slots of ok and elapsed, and reads the shared data.
      movers.emplace_back([&, i] { ok[i] = moveOverStream(peers[i]->client, peers[i]->device, data, elapsed[i]); });
    }
    for (std::thread& t : movers) t.join();
    // Wall time from the first mover's start to the last one's end. Unlike the time
    // moveOverStream() measures, it includes opening the streams.
    const double all = seconds(start);
    if (std::count(ok.begin(), ok.end(), 0) > 0) {
      state.SkipWithError("a stream did not deliver");
      return;
    }
    state.SetIterationTime(all);
    // Any argument other than 1 is recorded as "eight connections", so registering a further count
    // would mix its figures into that median. With eight the total is 8 * 8 MB, the same
    // 67,108,864 bytes as kTotal.
    record(connections == 1 ? "one connection" : "eight connections", connections * kEach / all / 1e6);
  }
}

void BM_KernelTcpLoopback(benchmark::State& state) {
  const std::vector<uint8_t> data(kTotal, 0x5a);
  for (auto _ : state) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind(). getsockname() then writes it
    // back into addr, which connect() uses below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      state.SkipWithError("no loopback listener");
      return;
    }
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connecting and accepting on one thread works because the kernel completes the connection in
    // the listen queue before accept() is called.
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("no loopback connection");
      return;
    }
    int server = ::accept(listener, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // The writer needs a thread of its own: 64 MB does not fit in the socket buffers, so a single
    // thread would block in send() with nobody reading. Its shutdown() at the end also lets the
    // reader see the end of the stream if sending stopped early.
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < data.size()) {
        // send() may take less than it was offered, so the offset moves by what it returned.
        const ssize_t n = ::send(client, data.data() + sent, std::min<size_t>(65536, data.size() - sent), 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
    });
    std::vector<uint8_t> buf(256 * 1024);
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
    const double elapsed = seconds(start);
    ::close(client);
    ::close(server);
    ::close(listener);
    if (got != data.size()) {
      state.SkipWithError("short transfer");
      return;
    }
    state.SetIterationTime(elapsed);
    record("kernel TCP", kTotal / elapsed / 1e6);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// AES-128-CBC and HMAC-SHA256 over each 1400-byte segment, then the check and decryption.
void BM_BareEvpSegments(benchmark::State& state) {
  const std::vector<uint8_t> key(16, 0x11), iv(16, 0x22), macKey(32, 0x33), plain(kSegment, 0x5a);
  // Room for CBC padding: 1400 bytes are padded to 1408. The 32 spare bytes also cover the extra
  // block that EVP_DecryptUpdate() may need beyond its input length.
  std::vector<uint8_t> cipher(kSegment + 32), back(kSegment + 32);
  uint8_t mac[32], check[32];
  unsigned macLen = 0;
  // The contexts are made once and reused, so allocating them is not timed, while the key setup
  // done for every segment is.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // 1400 does not divide the total: the loop runs 47,935 times and handles 136 bytes more than
    // kTotal, too few to show in the rate.
    for (size_t done = 0; done < kTotal; done += kSegment) {
      int n1 = 0, n2 = 0;
      EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
      EVP_EncryptUpdate(enc, cipher.data(), &n1, plain.data(), static_cast<int>(plain.size()));
      // The update writes the 87 full blocks (1392 bytes), and the final call adds the last 8
      // bytes with 8 of padding as one more block, so clen is 1408.
      EVP_EncryptFinal_ex(enc, cipher.data() + n1, &n2);
      const size_t clen = static_cast<size_t>(n1 + n2);
      // The MAC covers the ciphertext and is computed twice, once for the sender's work and once
      // for the receiver's, whose check comes before decryption.
      HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()), cipher.data(), clen, mac, &macLen);
      HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()), cipher.data(), clen, check, &macLen);
      if (CRYPTO_memcmp(mac, check, 32) != 0) state.SkipWithError("mac mismatch");
      EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
      EVP_DecryptUpdate(dec, back.data(), &n1, cipher.data(), static_cast<int>(clen));
      EVP_DecryptFinal_ex(dec, back.data() + n1, &n2);
      benchmark::DoNotOptimize(back.data());
    }
    const double elapsed = seconds(start);
    state.SetIterationTime(elapsed);
    record("bare EVP", kTotal / elapsed / 1e6);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Manual time makes the library report what each run passes to SetIterationTime(), leaving out
// connection setup. The fixed iteration count gives record() three figures for the median.
BENCHMARK(BM_BareEvpSegments)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelTcpLoopback)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamPacketFramingsUdp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamPacketFramingsUdpDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamPacketFramingsUdpLoss2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamPacketFramingsUdpLoss5)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamMemoryPairAes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamEightConnections)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// One iteration per loss rate, so each argument adds at most one point to the curve, in the order
// listed here.
BENCHMARK(BM_StreamLossCurve)->Arg(0)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  trelk::test::ConfigurationAccess::markLocated();
  trelk::test::logOnly(trelk::LogMask::FATAL | trelk::LogMask::ERR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nMB/s, median of the repetitions (64 MB one way; 8 MB on each connection):\n");
  for (const auto& r : g_mbps) std::printf("  %-16s %9.1f\n", r.first.c_str(), r.second);
  // Prints nothing when either figure is absent, as after a command-line filter or a failed run.
  // count() is asked first because operator[] on the map would insert a zero entry for a missing
  // name.
  auto ratio = [](const char* a, const char* b) {
    if (g_mbps.count(a) && g_mbps.count(b) && g_mbps[b] > 0) {
      std::printf("  %s / %s = %.3f\n", a, b, g_mbps[a] / g_mbps[b]);
    }
  };
  ratio("stream", "kernel TCP");
  ratio("stream", "bare EVP");
  ratio("stream direct", "kernel TCP");
  ratio("stream direct", "bare EVP");
  ratio("stream direct", "stream");
  ratio("stream 2% loss", "stream");
  ratio("stream 5% loss", "stream");
  ratio("eight connections", "one connection");
  ratio("stream, no sockets", "stream");
  if (!g_lossCurve.empty()) std::printf("\nLoss curve, MB/s each way (4 MB each way at once):\n");
  for (const auto& point : g_lossCurve) std::printf("  %3ld %% loss %9.2f\n", point.first, point.second);
  return 0;
}
