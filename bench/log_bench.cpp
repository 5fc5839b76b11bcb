// Cost of a disabled statement, and entries per second through the log thread to an output that
// counts bytes, beside spdlog's asynchronous logger doing the same work in the same run.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/logoutput.h"

namespace {

std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_lines{0};

class CountingOutput : public trelk::LogOutput {
 public:
  CountingOutput() : LogOutput("counting", true) {}
  void print(trelk::LogMask::log_t, const boost::posix_time::ptime&, const std::string& stamp,
             const std::string& text) override {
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

// Waits (bounded) until the writer side has seen `expected` lines.
void drain(uint64_t expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_lines.load() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

void BM_DisabledStatement(benchmark::State& state) {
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
  if (state.thread_index() == 0) {
    trelk::LogHandle::stop();
    trelk::LogHandle::start();
    trelk::LogHandle::install(new CountingOutput(), true, __FILE__, __LINE__);
    g_lines = 0;
  }
  int64_t n = 0;
  for (auto _ : state) {
    TLOG_WARN << "entry number " << n++ << " from a benchmark thread";
  }
  state.SetItemsProcessed(n);
  if (state.thread_index() == 0) {
    // Stopping writes out what is still queued; the time includes that work.
    trelk::LogHandle::stop();
    trelk::LogHandle::start();
  }
}
BENCHMARK(BM_TrelkEntries)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpdlogAsyncEntries(benchmark::State& state) {
  static std::shared_ptr<spdlog::async_logger> logger;
  if (state.thread_index() == 0) {
    spdlog::init_thread_pool(16384, 1);
    logger = std::make_shared<spdlog::async_logger>("async", std::make_shared<CountingSink>(), spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
    g_lines = 0;
  }
  int64_t n = 0;
  for (auto _ : state) {
    logger->warn("entry number {} from a benchmark thread", n++);
  }
  state.SetItemsProcessed(n);
  if (state.thread_index() == 0) {
    logger->flush();
    drain(static_cast<uint64_t>(n));
  }
}
BENCHMARK(BM_SpdlogAsyncEntries)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
