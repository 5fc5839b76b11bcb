// Messages per second through the actor list, to one actor and spread over many, beside the same
// work posted to a plain Boost.Asio thread pool of the same size in the same run (one strand per
// actor, which serialises like an actor's mutex; and plain posts without any serialisation).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/make_shared.hpp>

#include "framework/automata.h"
#include "framework/automata_list.h"
#include "framework/timer_channel.h"

namespace {

// Messages per timed iteration. Over 64 actors this is 312 each with 32 left over, so actors 1 to
// 32 get 313.
constexpr int kBatch = 20000;

// Counts handled messages and wakes the benchmark when a batch is through.
class Completion {
 public:
  // Must be called, like reset, before the first message of a batch goes out, because handlers
  // compare their count with this target.
  void expect(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = n;
  }
  void one() {
    // fetch_add gives the value before the addition, so only the handler that sees 19999 matches a
    // target of 20000 and notifies.
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == target_) {
      // Without the mutex the notification could fall between the waiter's test of the count and
      // its going to sleep, and be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      cond_.notify_all();
    }
  }
  // False when the batch did not finish within a minute.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a batch that is already through returns at once.
    return cond_.wait_for(lock, std::chrono::seconds(60), [this] { return done_.load() >= target_; });
  }
  void reset() { done_ = 0; }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> target_{0};
};

// Shared by the handlers of all three benchmarks, so only one batch may be in flight at a time.
Completion g_done;

// The work of one event: a little arithmetic on the actor's own state.
inline void work(uint64_t& state) { state = state * 6364136223846793005ull + 1442695040888963407ull; }

class CountingAutomata : public Automata {
 public:
  explicit CountingAutomata(const AutomataId& id) : Automata(nullptr, id) {}
  void event(const boost::shared_ptr<Message>&) override {
    work(state_);
    g_done.one();
  }

 private:
  // Plain and not atomic: this relies on one actor's events being handled one at a time.
  uint64_t state_ = 0;
};

void BM_AutomataList(benchmark::State& state) {
  const int workers = int(state.range(0));
  const int actors = int(state.range(1));
  auto list = AutomataList::create("bench", workers);
  auto timer = TimerChannel::create(list, 1);
  list->setTimerChannel(timer);
  // Ids run from 1 to actors, matching the i % actors + 1 used for sending.
  for (int i = 0; i < actors; ++i) list->insertAutomata(boost::make_shared<CountingAutomata>(AutomataId('b', i + 1, 0)));
  list->start();
  uint64_t blocked = 0;
  // The timed part covers creating and sending the messages as well as waiting for the last one to
  // be handled.
  for (auto _ : state) {
    g_done.reset();
    g_done.expect(kBatch);
    for (int i = 0; i < kBatch; ++i)
      list->sendMessage(boost::make_shared<Message>(AutomataId('b', i % actors + 1, 0), AutomataId()));
    if (!g_done.wait()) state.SkipWithError("batch did not finish");
  }
  // Sums over the whole run, outside the timing, and is divided below by all messages sent.
  for (int i = 0; i < actors; ++i) blocked += list->findAutomata(AutomataId('b', i + 1, 0))->blockedMessages();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["blocked_per_msg"] = double(blocked) / double(state.iterations() * kBatch);
  list->stop();
  timer->stop();
  list->join();
}

void BM_AsioStrands(benchmark::State& state) {
  const int workers = int(state.range(0));
  const int actors = int(state.range(1));
  boost::asio::thread_pool pool(workers);
  // Sized once and never grown, so the handlers' references stay valid; each element is touched
  // only from its own strand.
  std::vector<uint64_t> states(actors);
  std::vector<std::unique_ptr<boost::asio::strand<boost::asio::thread_pool::executor_type>>> serial;
  for (int i = 0; i < actors; ++i)
    serial.emplace_back(new boost::asio::strand<boost::asio::thread_pool::executor_type>(pool.get_executor()));
  for (auto _ : state) {
    g_done.reset();
    g_done.expect(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      const int a = i % actors;
      // The handler does not read the message; capturing it makes this row pay for allocating and
      // releasing one, as the actor row does. With 64 actors, i = 65 gives a = 1 and id 2.
      auto message = boost::make_shared<Message>(AutomataId('b', a + 1, 0), AutomataId());
      boost::asio::post(*serial[a], [message, &states, a] {
        work(states[a]);
        g_done.one();
      });
    }
    if (!g_done.wait()) state.SkipWithError("batch did not finish");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Handlers refer to states, which is destroyed before the pool, so they must all have finished
  // here.
  pool.join();
}

void BM_AsioPlainPost(benchmark::State& state) {
  const int workers = int(state.range(0));
  boost::asio::thread_pool pool(workers);
  std::atomic<uint64_t> shared{0};
  for (auto _ : state) {
    g_done.reset();
    g_done.expect(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      auto message = boost::make_shared<Message>(AutomataId('b', 1, 0), AutomataId());
      boost::asio::post(pool, [message, &shared] {
        // Load and store are separate steps, so workers may overwrite each other's update. That is
        // the unserialised case being measured; the atomic only rules out a data race, and the
        // value is not used.
        uint64_t s = shared.load(std::memory_order_relaxed);
        work(s);
        shared.store(s, std::memory_order_relaxed);
        g_done.one();
      });
    }
    if (!g_done.wait()) state.SkipWithError("batch did not finish");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pool.join();
}

// Arguments: workers, actors.
void Shapes(benchmark::internal::Benchmark* b) {
  // Gives six rows, from one worker with one actor to eight workers with 64.
  for (int workers : {1, 4, 8})
    for (int actors : {1, 64}) b->Args({workers, actors});
  // Real time, because the work runs on pool threads that the benchmark thread's CPU time would
  // leave out.
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_AutomataList)->Apply(Shapes);
BENCHMARK(BM_AsioStrands)->Apply(Shapes);
// Takes the worker count alone, as plain posts have no actors to spread over.
BENCHMARK(BM_AsioPlainPost)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
