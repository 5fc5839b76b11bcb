#pragma once
// The live TCP relay connections of one client peer: kept alive until they are closed, and all
// closed when the client peer stops. close_all calls each connection's close with the manager's
// (recursive) mutex held, so a connection's close must not wait for a thread that needs it.
#include <memory>
#include <mutex>
#include <set>
#include <boost/noncopyable.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include "comm/framing/fallback_connection.h"

namespace trelk {

class FallbackConnectionManager : private boost::noncopyable {
 public:
  typedef std::shared_ptr<FallbackConnectionManager> Ptr;

  static Ptr create();

  void add(FallbackConnectionPtr connection);
  // Out of the set, not closed.
  void remove(FallbackConnectionPtr connection);
  // Out of the set and closed, when it was in the set.
  void close(FallbackConnectionPtr connection);
  void close_all();
  size_t size() const;

 private:
  struct Key {};

 public:
  explicit FallbackConnectionManager(Key) {}

 private:
  mutable std::recursive_mutex mutex_;
  std::set<FallbackConnectionPtr, boost::owner_less<FallbackConnectionPtr>> connections_;
};

}  // namespace trelk
