#pragma once
// The process-wide source of connect ids: the client-peer part of every TSI this client makes.
// A 64-bit counter that starts at a random value, so ids differ between runs and processes;
// every value handed out is the counter after its increment, and the counter never goes below
// 1000 before that increment.
#include <cstdint>
#include <mutex>

namespace trelk {

class TSIGeneratorImpl {
 public:
  TSIGeneratorImpl() { seed(); }
  // The counter from 8 strong random bytes; when the generator fails, an error line and a seed
  // from the clock, never a fixed value.
  void seed();
  // Raises the counter to 1000 when it is at or below 999, then increments it.
  uint64_t step();
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  uint64_t counter_ = 0;  // guarded by mutex_
};

class TSIgenerator {
 public:
  // Made and seeded on first use; safe from any thread.
  static TSIgenerator& instance();

  // The low 32 bits of the next counter value. A value whose low half is 0 is skipped (the
  // packet layer refuses a zero client part), and so is 0xFFFFFFFF, which a connect-id holder
  // uses for "aborted before the start".
  uint32_t nextPeer();
  // The whole next counter value.
  uint64_t nextController();
  // Seeds the counter again.
  void init();

  TSIgenerator(const TSIgenerator&) = delete;
  TSIgenerator& operator=(const TSIgenerator&) = delete;

 private:
  TSIgenerator() = default;

  TSIGeneratorImpl impl_;
};

}  // namespace trelk
