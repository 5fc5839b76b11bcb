#pragma once
// The local IP address this host uses towards a remote UDP endpoint: a UDP socket is connected
// to it (which sends nothing, it only fixes the route and the local address) and its local
// address read. Only when that gives no address are up to three empty datagrams sent (when the
// connect completes, 50 ms and another 100 ms later), each followed by another look.
//
// The completion is posted to the shared io service once, with success and the address, or with
// TrelkError 18 "Canceled" and 0.0.0.0 when there is no route, nothing was found or cancel()
// came first.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "util/clock.h"

namespace trelk {

class FindLocalIp : public std::enable_shared_from_this<FindLocalIp> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Callback = std::function<void(const boost::system::error_code&, boost::asio::ip::address)>;

  // The pauses between the datagrams run on `clock`.
  static std::shared_ptr<FindLocalIp> create(std::shared_ptr<Clock> clock = realClock());
  // Only through create().
  FindLocalIp(Key, std::shared_ptr<Clock> clock);
  FindLocalIp(const FindLocalIp&) = delete;
  FindLocalIp& operator=(const FindLocalIp&) = delete;

  // Starts the lookup towards `remote`; once per object.
  void asyncGetLocalIp(boost::asio::ip::udp::endpoint remote, Callback callback);
  // Ends the lookup with "Canceled"; nothing once it has ended.
  void cancel();

  // Runs a lookup and waits until its completion has run. On a worker of the shared io service
  // that wait could need the waiting thread itself: there it logs an error and returns 0.0.0.0
  // at once. 0.0.0.0 also when nothing was found.
  static boost::asio::ip::address getLocalIpBlocking(boost::asio::ip::udp::endpoint remote);

  // Datagrams sent so far (at most 3).
  int sendCount() const { return sendCount_; }

 private:
  void init(boost::asio::ip::udp::endpoint remote);
  void connected(const boost::system::error_code& ec);
  void checkLocalIp();
  void sendPacket();
  void packetSent();
  void timeout();
  void ended(const boost::system::error_code& ec);

  static constexpr int kMaxSends = 3;

  std::atomic<bool> ended_{false};
  std::atomic<int> sendCount_{0};
  std::mutex mutex_;  // guards callback_, localAddress_ and the ending
  char sendBuffer_[1] = {0};
  boost::asio::ip::udp::socket socket_;
  const std::unique_ptr<Timer> timer_;
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::ip::address localAddress_;
  Callback callback_;
};

}  // namespace trelk
