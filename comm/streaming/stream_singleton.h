#pragma once
// The stream registry: from a control block's address to the stream that owns it, so that the
// engine's platform functions find their stream. Weak entries only; created on first use and
// never destroyed.
#include <map>
#include <memory>
#include <mutex>

#include "util/trelk_singleton.h"
#include "utrelk/src/utrelk/utrelk_stream_types.h"

namespace trelk {

class StreamC;

class StreamSingleton : public Singleton<StreamSingleton> {
 public:
  static StreamSingleton& get() { return *accessInstance(false); }

  // Adds or replaces the entry of the stream's control block.
  void add(const std::shared_ptr<StreamC>& stream);
  // Empty when there is no entry or its stream is being destroyed.
  std::shared_ptr<StreamC> getStream(trelk_stream_s* block);
  void remove(trelk_stream_s* block);

 private:
  friend class Singleton<StreamSingleton>;
  StreamSingleton() = default;

  std::map<trelk_stream_s*, std::weak_ptr<StreamC>> streams_;
  std::mutex mutex_;
};

}  // namespace trelk
