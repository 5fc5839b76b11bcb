#pragma once
// What the stream tests share: the stream defaults from the configuration, a counting hash, a
// bounded wait for an asynchronous result, and a fixture of two framings joined in memory that
// releases every stream a test made and waits for it to go. Header-only, for the framing layer's
// tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/streaming/streamc.h"
#include "comm/streaming/streaming_interface.h"
#include "support/log_levels.h"
#include "support/call_recorder.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/memory_framing.h"
#include "support/stream_config.h"
#include "support/streamc_access.h"
#include "support/thread_registry.h"

namespace trelk {
namespace test {

// FNV-1a over a byte range, continued from `h`.
inline uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

// One asynchronous result, set once by a handler on some thread, awaited by the test.
template <typename T>
class Result : public CallRecorder<T> {
 public:
  void set(const T& value) { this->record(value); }
  bool wait(int ms = 10000) { return this->waitFor(1, ms); }
  // The first value; T() when none came.
  T get() {
    const std::vector<T> all = this->calls();
    return all.empty() ? T() : all.front();
  }
};

struct IoResult {
  boost::system::error_code error;
  size_t count = 0;
};

// Reads until `total` bytes or an error, hashing as it goes; `done` gets the hash and count.
class HashingReader : public std::enable_shared_from_this<HashingReader> {
 public:
  HashingReader(std::shared_ptr<StreamingInterface> stream, size_t total) : stream_(std::move(stream)), total_(total) {}
  void start() { next(); }
  Result<IoResult> done;
  uint64_t hash() const { return hash_; }

 private:
  void next() {
    auto self = shared_from_this();
    stream_->asyncReadSome(buffer_, sizeof buffer_, [self](const boost::system::error_code& e, size_t n) {
      self->hash_ = fnv1a(self->buffer_, n, self->hash_);
      self->got_ += n;
      if (e || self->got_ >= self->total_) {
        self->done.set(IoResult{e, self->got_});
        return;
      }
      self->next();
    });
  }
  std::shared_ptr<StreamingInterface> stream_;
  size_t total_;
  size_t got_ = 0;
  uint64_t hash_ = 1469598103934665603ull;
  uint8_t buffer_[65536];
};

// n bytes each way at once: both arrive whole, and each write's handler runs once with n.
inline void expectBothWays(const std::shared_ptr<StreamingInterface>& local,
                           const std::shared_ptr<StreamingInterface>& peer, size_t n, int seconds) {
  // The buffers and results are the writes' own too: a transfer that times out here goes on
  // after the return, and must find them alive.
  const auto up = std::make_shared<const std::vector<uint8_t>>(patternBytes(n, 11));
  const auto down = std::make_shared<const std::vector<uint8_t>>(patternBytes(n, 12));
  auto upReader = std::make_shared<HashingReader>(peer, n);
  auto downReader = std::make_shared<HashingReader>(local, n);
  upReader->start();
  downReader->start();
  auto upWrite = std::make_shared<Result<IoResult>>();
  auto downWrite = std::make_shared<Result<IoResult>>();
  local->asyncWriteAll(up->data(), n, [up, upWrite](const boost::system::error_code& e, size_t c) {
    upWrite->set(IoResult{e, c});
  });
  peer->asyncWriteAll(down->data(), n,
                      [down, downWrite](const boost::system::error_code& e, size_t c) {
                        downWrite->set(IoResult{e, c});
                      });
  const int ms = seconds * 1000;
  ASSERT_TRUE(upWrite->wait(ms));
  ASSERT_TRUE(downWrite->wait(ms));
  ASSERT_TRUE(upReader->done.wait(ms));
  ASSERT_TRUE(downReader->done.wait(ms));
  EXPECT_FALSE(upWrite->get().error);
  EXPECT_FALSE(downWrite->get().error);
  EXPECT_EQ(upWrite->get().count, n);
  EXPECT_EQ(downWrite->get().count, n);
  EXPECT_EQ(upReader->done.get().count, n);
  EXPECT_EQ(upReader->hash(), fnv1a(up->data(), n));
  EXPECT_EQ(downReader->hash(), fnv1a(down->data(), n));
  EXPECT_EQ(upWrite->count(), 1u);
  EXPECT_EQ(downWrite->count(), 1u);
}

// One waiting read on each stream, with its result.
class PendingReads {
 public:
  explicit PendingReads(const std::vector<std::shared_ptr<StreamingInterface>>& streams)
      : buffers_(streams.size(), std::vector<uint8_t>(16)) {
    for (size_t i = 0; i < streams.size(); ++i) {
      results_.push_back(std::make_unique<Result<IoResult>>());
      Result<IoResult>* r = results_.back().get();
      streams[i]->asyncReadSome(buffers_[i].data(), buffers_[i].size(),
                                [r](const boost::system::error_code& e, size_t c) { r->set(IoResult{e, c}); });
    }
  }
  Result<IoResult>& operator[](size_t i) { return *results_[i]; }

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<std::unique_ptr<Result<IoResult>>> results_;
};

class StreamRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationAccess::markLocated();
    ConfigurationAccess::resetToDefaults();
    test::logOnly(LogMask::FATAL | LogMask::ERR | LogMask::WARN | LogMask::TRACE);
    clock_ = makeClock();
    a_ = MemoryFraming::create("a", true, clock_);
    b_ = MemoryFraming::create("b", false, clock_);
    MemoryFraming::join(a_, b_);
  }
  void TearDown() override {
    for (auto& w : made_) {
      if (auto s = w.lock()) s->release();
    }
    a_.reset();
    b_.reset();
    for (auto& w : made_) {
      EXPECT_TRUE(waitUntil(
          [&] {
            idle();
            return w.expired();
          },
          5000))
          << "a stream outlived its test";
    }
    ConfigurationAccess::resetToDefaults();
  }
  // The clock both framings and their streams run on.
  virtual std::shared_ptr<Clock> makeClock() { return realClock(); }
  // Called while the teardown waits for the streams to go (a manual clock runs what is due).
  virtual void idle() {}
  template <typename S>
  std::shared_ptr<S> keep(std::shared_ptr<S> s) {
    if (s) made_.push_back(std::static_pointer_cast<StreamingInterface>(s));
    return s;
  }
  // The device's side of the next stream `a_` opens.
  std::shared_ptr<StreamC> passiveOnB(uint16_t tag, const FramingStreamConfig& config) {
    return keep(StreamCAccess::passive(b_, tag, config, clock_));
  }
  std::shared_ptr<StreamingInterface> openOnA(std::shared_ptr<FramingStreamConfig> config, unsigned ms = 8000) {
    return keep(a_->getStreamManager()->open(a_, config, ms));
  }
  // A stream from a_ to a passive stream on b_, both open.
  std::pair<std::shared_ptr<StreamingInterface>, std::shared_ptr<StreamC>> openPair(
      std::shared_ptr<FramingStreamConfig> config, uint16_t tag = 0x1001) {
    std::shared_ptr<StreamC> peer = passiveOnB(tag, *config);
    std::shared_ptr<StreamingInterface> local = openOnA(config);
    EXPECT_TRUE(local);
    if (local) {
      EXPECT_TRUE(waitUntil([&] { return peer->isOpen(); }, 5000));
    }
    return {local, peer};
  }

  ScopedCaptureLog capture_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<MemoryFraming> a_;
  std::shared_ptr<MemoryFraming> b_;
  std::vector<std::weak_ptr<StreamingInterface>> made_;
};

}  // namespace test
}  // namespace trelk
