#pragma once
// One LAN search for a device id, or for every device with "*": one UDP socket per IPv4
// interface address of the machine broadcasts the request to the devices' port (a socket bound
// to 127.0.0.1 sends to 127.0.0.1), the answers are collected into a set of peers, one per
// device id, and the search ends at its time limit or, for one id, at the first accepted answer.
// Its completion then runs exactly once with the set.
//
// A one-id search accepts only answers that carry exactly that device id; others are logged
// and ignored. Answers are not authenticated: whoever connects to a found peer checks it.
//
// Made only by create() and held by shared pointer; every pending operation holds a share, so
// the object lives until its last completion has run. One search per object.
//
// Threads: sockets and posted work run on the io service given at creation, the resend and
// time-limit timers on the clock given (the steady clock on that io service by default); start,
// cancel and find may be called from any other thread. One non-recursive mutex guards the state, and the
// completion runs while it is held: a completion must not call back into its own search (post
// the work instead).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include "comm/local_connection/local_discovered_peer.h"
#include "util/clock.h"
#include "util/discovery/discovery_settings.h"
#include "util/discovery/socket_owner.h"

namespace trelk {

class DiscoveryUtility : public std::enable_shared_from_this<DiscoveryUtility> {
  struct Key {
    explicit Key() = default;
  };

 public:
  typedef std::set<LocalDiscoveredPeer> peers_t;
  typedef std::function<void(peers_t&)> callback_t;

  // A search for `id` on `port`, with the configured settings read now.
  static std::shared_ptr<DiscoveryUtility> create(boost::asio::io_service& io, uint16_t port, const std::string& id);
  // The same with `settings`, its timers on `clock` (null: the steady clock on `io`).
  static std::shared_ptr<DiscoveryUtility> create(boost::asio::io_service& io, uint16_t port, const std::string& id,
                                                  const DiscoverySettings& settings,
                                                  std::shared_ptr<Clock> clock = nullptr);
  // Only through create().
  DiscoveryUtility(Key, boost::asio::io_service& io, uint16_t port, const std::string& id,
                   const DiscoverySettings& settings, std::shared_ptr<Clock> clock);
  DiscoveryUtility(const DiscoveryUtility&) = delete;
  DiscoveryUtility& operator=(const DiscoveryUtility&) = delete;

  // Stores `callback` and starts the search; returns at once. The callback runs later, once, with
  // the mutex held: on a thread of the io service, or of the clock when the time limit ends the
  // search, or in cancel(). A switched-off search, or one for which no
  // interface address could be used, ends soon with an empty set. A second start is refused
  // with an error log and its callback is dropped uncalled.
  void start(callback_t callback);
  // Ends the search now: the callback runs, in this call and on this thread, with what was found
  // so far. Nothing once the search has ended.
  void cancel();
  // Runs the search and blocks until it has ended; `out` receives what was found. True when at
  // least one device was found. False without searching for port 0 or when the search was
  // started before, and false with an error log when called on a thread of the search's io
  // service (the wait could need that very thread).
  bool find(peers_t& out);

  // Search sockets open now.
  size_t numberOfSockets() const;
  // Answers that passed the checks, those for an id already found included.
  uint32_t count() const { return answersAccepted_.load(); }
  // The request datagram.
  const std::vector<uint8_t>& request() const { return request_; }

 private:
  // start(); false when the search had been started before.
  bool begin(callback_t callback);
  bool createSockets();
  void broadcastLocked();
  void armResendLocked();
  void resend();
  void receiveLocked(const std::shared_ptr<SocketOwner>& owner);
  void received(const std::shared_ptr<SocketOwner>& owner, const boost::system::error_code& ec, size_t size);
  // Whether the datagram now in the owner's buffer was accepted.
  bool parseAnswer(const SocketOwner& owner, size_t size);
  void foundOne();
  void postCancel();

  boost::asio::io_service& ioService_;
  const std::string id_;
  const uint16_t port_;
  const DiscoverySettings settings_;
  const bool all_;
  const std::vector<uint8_t> request_;
  std::atomic<uint32_t> answersAccepted_{0};

  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::shared_ptr<SocketOwner>> sockets_;
  peers_t found_;
  bool started_ = false;
  bool finished_ = false;
  int sendCount_ = 0;
  callback_t callback_;
  const std::shared_ptr<Clock> clock_;
  const std::unique_ptr<Timer> timeoutTimer_;
  const std::unique_ptr<Timer> resendTimer_;
  // When the next broadcast is due: resends keep to the schedule, however late a timer ran.
  Clock::TimePoint nextSend_;
};

}  // namespace trelk
