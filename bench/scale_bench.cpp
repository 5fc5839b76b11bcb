// Idle connections at scale: one process holding SCALE_PAIRS (default 1,000) client framings on
// loopback, each keeping its connection alive with the configured keep-alive (every 5 s, closed
// after 13 s of silence), the device framings answering them in the same process. Measured over
// SCALE_SECONDS (default 60) once every pair chose its carrier: the process's CPU time (getrusage)
// as a share of one core, and the resident and virtual memory the pairs added (/proc/self/statm),
// per client framing and per framing of either side. Every framing must still be open at the end:
// a keep-alive that went unanswered for the time-out would have closed it. A second row does the
// same with one idle open stream on each pair (goal under 2 % of one core for 1,000).
//   scale_bench --benchmark_min_time=1
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/configuration.h"
#include "base/log.h"
#include "support/log_levels.h"
#include "support/configuration_access.h"
#include "comm/streaming/streamc.h"
#include "support/framing_peers.h"
#include "support/stream_config.h"
#include "support/streamc_access.h"

namespace {

size_t fromEnvironment(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  const long value = text ? std::atol(text) : 0;
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

struct Memory {
  double residentBytes = 0;
  double virtualBytes = 0;
  double heapBytes = 0;  // allocated and not freed, touched or not
};

Memory memoryNow() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const struct mallinfo2 heap = ::mallinfo2();
  return Memory{resident * page, pages * page, static_cast<double>(heap.uordblks + heap.hblkhd)};
}

bool allChosen(const std::vector<trelk::test::DirectFramings>& pairs) {
  return trelk::test::waitUntil(
      [&] {
        for (const trelk::test::DirectFramings& p : pairs) {
          if (!p.client->isUnique() || !p.device->isUnique()) return false;
        }
        return true;
      },
      60000);
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Two sockets a pair, and some to spare for the rest of the process.
bool raiseDescriptorLimit(size_t pairs) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t wanted = static_cast<rlim_t>(2 * pairs + 256);
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool allOpen(const std::vector<trelk::test::DirectFramings>& pairs) {
  for (const trelk::test::DirectFramings& p : pairs) {
    if (!p.client->isOpen() || !p.device->isOpen()) return false;
  }
  return true;
}

// With `streams`, one open stream on each pair, idle: an idle stream's pulse must sleep too.
void idlePairs(benchmark::State& state, bool streams) {
  const size_t count = fromEnvironment("SCALE_PAIRS", 1000);
  const double window = static_cast<double>(fromEnvironment("SCALE_SECONDS", 60));
  if (!raiseDescriptorLimit(count)) {
    state.SkipWithError("the descriptor limit is too low for the sockets");
    return;
  }
  for (auto _ : state) {
    {
      // The shared pool's workers, their stacks and allocator arenas come with the first pair,
      // once per process: they are not a framing's.
      std::vector<trelk::test::DirectFramings> first{trelk::test::DirectFramings::make()};
      if (!allChosen(first)) {
        state.SkipWithError("the first pair did not choose its carrier");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Memory before = memoryNow();
    std::vector<trelk::test::DirectFramings> pairs;
    pairs.reserve(count);
    for (size_t i = 0; i < count; ++i) pairs.push_back(trelk::test::DirectFramings::make());
    if (!allChosen(pairs)) {
      state.SkipWithError("not every pair chose its carrier");
      return;
    }
    std::vector<std::shared_ptr<trelk::StreamingInterface>> open;
    if (streams) {
      const auto config = trelk::test::defaultStreamConfig();
      for (trelk::test::DirectFramings& p : pairs) {
        open.push_back(trelk::test::StreamCAccess::passive(p.device, 0x1001, *config));
        open.push_back(p.client->getStreamManager()->open(p.client, config, 8000));
        if (!open.back()) {
          state.SkipWithError("a stream did not open");
          return;
        }
      }
    }
    const Memory connected = memoryNow();
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double cpu = cpuSeconds() - cpuStart;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Memory after = memoryNow();
    state.SetIterationTime(elapsed);
    if (!allOpen(pairs)) {
      state.SkipWithError("a framing closed: a keep-alive went unanswered");
      return;
    }
    const double n = static_cast<double>(count);
    state.counters["pairs"] = n;
    state.counters["cpu_share_of_core"] = cpu / elapsed;
    state.counters["rss_KiB_per_client"] = (after.residentBytes - before.residentBytes) / n / 1024;
    state.counters["rss_KiB_per_framing"] = (after.residentBytes - before.residentBytes) / (2 * n) / 1024;
    state.counters["vsz_KiB_per_framing"] = (after.virtualBytes - before.virtualBytes) / (2 * n) / 1024;
    state.counters["heap_KiB_per_framing"] = (after.heapBytes - before.heapBytes) / (2 * n) / 1024;
    state.counters["rss_growth_KiB_in_window"] = (after.residentBytes - connected.residentBytes) / 1024;
    std::printf("%s%zu pairs over %.1f s: CPU %.2f %% of one core (goal < %s %%), resident %.1f KiB per client "
                "framing, %.1f KiB per framing of either side (goal < 64), virtual %.1f KiB per framing, "
                "heap allocated %.1f KiB per framing (a packet framing object alone: %.1f KiB; datagrams are "
                "taken into one %.1f KiB buffer per thread); resident growth in the "
                "window %.0f KiB\n",
                streams ? "one idle open stream on each of " : "", count, elapsed, 100 * cpu / elapsed,
                streams ? "2" : "5", (after.residentBytes - before.residentBytes) / n / 1024,
                (after.residentBytes - before.residentBytes) / (2 * n) / 1024,
                (after.virtualBytes - before.virtualBytes) / (2 * n) / 1024,
                (after.heapBytes - before.heapBytes) / (2 * n) / 1024, sizeof(trelk::PacketFraming) / 1024.0,
                trelk::PacketFraming::kReceiveBufferSize / 1024.0,
                (after.residentBytes - connected.residentBytes) / 1024);
    for (auto& stream : open) stream->release();
    for (trelk::test::DirectFramings& p : pairs) {
      p.client.reset();
      p.device.reset();
    }
  }
}

void BM_IdleFramingsWithKeepAlive(benchmark::State& state) { idlePairs(state, false); }
void BM_IdleOpenStreams(benchmark::State& state) { idlePairs(state, true); }

BENCHMARK(BM_IdleFramingsWithKeepAlive)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleOpenStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  trelk::test::ConfigurationAccess::markLocated();
  trelk::test::logOnly(trelk::LogMask::FATAL | trelk::LogMask::ERR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
