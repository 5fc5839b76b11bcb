#pragma once
// The client peer's root actor ('C', 0, 0): turns one blocking connect call into a connect-base
// actor, makes the caller wait for its verdict (at most the caller limit, 30 s) and routes
// aborts to it. Every connect gets a statistics report; a failed one sends it (type 5).
//
// The connect-base actor fills a result of its own, shared with the root; the caller's result
// gets it only for a verdict in time, so an actor that runs past the caller's wait never writes
// into an object the caller has already left.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/clientpeer/client_peer_connect_data.h"
#include "framework/root_automata.h"
#include "util/clock.h"

class AutomataList;
class ClientPeer;

namespace trelk {
class Certificate;
}

// One caller blocked in connectTo: the first result wins, later ones are ignored.
class WaitForResult : public std::enable_shared_from_this<WaitForResult> {
 public:
  typedef trelk::ConnectionData::connect_t connect_t;

  void setResult(connect_t result);
  // An abort that came while the connect-base actor may not yet be in the actor list.
  void requestAbort();
  bool abortRequested();
  // Blocks until a result or until `clock` reaches `deadline`; false, `result` untouched, when
  // the deadline came first.
  bool waitForResult(trelk::Clock& clock, trelk::Clock::TimePoint deadline, connect_t& result);

 private:
  void expire();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  bool expired_ = false;
  bool abortRequested_ = false;
  connect_t result_ = trelk::ConnectionData::FAILURE;
};

class ClientPeerRootAutomata : public RootAutomata {
 public:
  typedef trelk::ConnectionData::connect_t connect_t;

  static AutomataId automataId() { return AutomataId('C', 0, 0); }

  // `clientPeer` owns the root; `actorList` is its application's list.
  static boost::shared_ptr<ClientPeerRootAutomata> create(ClientPeer* clientPeer,
                                                          std::shared_ptr<trelk::Certificate> certificate,
                                                          const boost::shared_ptr<AutomataList>& actorList);
  ClientPeerRootAutomata(ClientPeer* clientPeer, std::shared_ptr<trelk::Certificate> certificate,
                         const boost::shared_ptr<AutomataList>& actorList);
  ~ClientPeerRootAutomata() override;

  // Blocks until the connect's verdict or the caller limit; FAILURE when none came in time, and
  // when the client peer has stopped. Writes the connect id into data's tsiHolder first, unless
  // it holds kAbortedBeforeStart: then FAILURE with USER_ABORT at once, nothing started.
  connect_t connectTo(const std::string& deviceName, trelk::ClientPeerConnectData& data);
  // Posts CpAbortConnect to ('n', connectId, 0); never blocks. A connect whose actor is not yet
  // in the list gets the abort once it is.
  void abortConnection(uint32_t connectId);

  void event(const boost::shared_ptr<Message>& message) override;
  // Every waiting caller returns FAILURE at once.
  void close() override;
  std::string toString() const override;

  // Callers currently waiting.
  size_t waiting() const;

 private:
  connect_t doConnectTo(const std::string& deviceName, trelk::ClientPeerConnectData& data);
  void connectEnded(uint32_t connectId, connect_t result);

  ClientPeer* const clientPeer_;  // not owned: it owns this actor
  const std::shared_ptr<trelk::Certificate> certificate_;
  const boost::weak_ptr<AutomataList> actorList_;

  mutable std::mutex waitersMutex_;
  std::map<uint32_t, std::shared_ptr<WaitForResult>> waiters_;
  bool closed_ = false;  // under waitersMutex_
};
