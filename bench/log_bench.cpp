// Cost of a disabled statement, and entries per second through the log thread to an output that
// counts bytes, beside spdlog's asynchronous logger doing the same work in the same run.
//
// Each timed iteration lets T threads log a fixed number of entries and ends only when the writer
// side has written everything that was queued: for the engine's log by stopping it (the shut-down
// writes out the queue and joins the log thread), for spdlog by waiting until its sink has seen
// every entry. Entries the engine's log drops above its backlog limit are counted as "dropped";
// items/s counts only entries that reached the output.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/logoutput.h"

namespace {

constexpr int kEntriesPerIteration = 200000;

std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_lines{0};

// Counts only the benchmark's own entries (level warn), not the log's reports.
class CountingOutput : public trelk::LogOutput {
 public:
  CountingOutput() : LogOutput("counting", true) {}
  void print(trelk::LogMask::log_t level, const boost::posix_time::ptime&, const std::string& stamp,
             const std::string& text) override {
    if (level != trelk::LogMask::WARN) return;
    g_bytes.fetch_add(stamp.size() + text.size(), std::memory_order_relaxed);
    g_lines.fetch_add(1, std::memory_order_relaxed);
  }
};

class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    g_bytes.fetch_add(formatted.size(), std::memory_order_relaxed);
    g_lines.fetch_add(1, std::memory_order_relaxed);
  }
  void flush_() override {}
};

void report(benchmark::State& state, int64_t produced, int64_t delivered) {
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(static_cast<int64_t>(g_bytes.load()));
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(produced - delivered),
                                                 benchmark::Counter::kAvgIterations);
}

// Each iteration: `prepare` (not timed), then state.range(0) threads each running
// `logSome(count)`, then `drain(expected)`, which returns once everything queued is written.
template <typename Prepare, typename LogSome, typename Drain>
void measureEntries(benchmark::State& state, Prepare prepare, LogSome logSome, Drain drain) {
  const int threads = static_cast<int>(state.range(0));
  const int perThread = kEntriesPerIteration / threads;
  int64_t produced = 0;
  int64_t delivered = 0;
  g_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    g_lines = 0;
    state.ResumeTiming();

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(logSome, perThread);
    for (std::thread& w : workers) w.join();
    drain(static_cast<uint64_t>(perThread) * threads);

    produced += static_cast<int64_t>(perThread) * threads;
    delivered += static_cast<int64_t>(g_lines.load());
  }
  report(state, produced, delivered);
}

void BM_DisabledStatement(benchmark::State& state) {
  trelk::LogHandle::start();
  for (auto _ : state) {
    TLOG_DEBUG << "never formatted " << 42;
  }
}
BENCHMARK(BM_DisabledStatement);

void BM_SpdlogDisabledStatement(benchmark::State& state) {
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("disabled", std::make_shared<CountingSink>());
    l->set_level(spdlog::level::warn);
    return l;
  }();
  for (auto _ : state) {
    logger->debug("never formatted {}", 42);
  }
}
BENCHMARK(BM_SpdlogDisabledStatement);

void BM_TrelkEntries(benchmark::State& state) {
  measureEntries(
      state,
      [] {
        trelk::LogHandle::stop();
        trelk::LogHandle::start();
        trelk::LogHandle::install(new CountingOutput(), true, __FILE__, __LINE__);
      },
      [](int count) {
        for (int n = 0; n < count; ++n) TLOG_WARN << "entry number " << n << " from a benchmark thread";
      },
      // The shut-down writes out the queue and joins the log thread.
      [](uint64_t) { trelk::LogHandle::stop(); });
  trelk::LogHandle::start();
}
BENCHMARK(BM_TrelkEntries)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpdlogAsyncEntries(benchmark::State& state) {
  static std::shared_ptr<spdlog::async_logger> logger = [] {
    spdlog::init_thread_pool(8192, 1);
    auto l = std::make_shared<spdlog::async_logger>("async", std::make_shared<CountingSink>(), spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
    // Comparable to the engine's line: stamp to milliseconds, thread id, logger and level.
    l->set_pattern("%y%m%d-%H:%M:%S.%e {%t} [%n,%l] %v");
    return l;
  }();
  measureEntries(
      state, [] {},
      [](int count) {
        for (int n = 0; n < count; ++n) logger->warn("entry number {} from a benchmark thread", n);
      },
      [](uint64_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_lines.load() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      });
}
BENCHMARK(BM_SpdlogAsyncEntries)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
