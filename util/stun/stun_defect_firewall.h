#pragma once
// Whether the NAT keeps its mapping after the server answered from its alternate address and
// port: a plain request, then one with both change flags (its answer is not awaited), a pause of
// twice the first request's time, then a plain request to the alternate address and port. A
// mapped endpoint in the last answer that differs from the first is the verdict.
//
// The completion is posted once, always with ECANCELED: cancel() is also the normal end.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "util/clock.h"
#include "util/stun/stun_response_handler.h"
#include "util/stun/stun_socket.h"

namespace trelk {
namespace stun {

class StunDefectFirewall : public std::enable_shared_from_this<StunDefectFirewall> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Callback = std::function<void(const boost::system::error_code&)>;

  // The pause, the requests' retransmissions and the measured time run on `clock`.
  static std::shared_ptr<StunDefectFirewall> create(std::shared_ptr<Clock> clock = realClock());
  // Only through create().
  StunDefectFirewall(Key, std::shared_ptr<Clock> clock);
  StunDefectFirewall(const StunDefectFirewall&) = delete;
  StunDefectFirewall& operator=(const StunDefectFirewall&) = delete;

  // Once per object.
  void doTest(boost::asio::ip::udp::endpoint server, Callback callback);
  void cancel();
  // Empty without both mapped endpoints or on a symmetric NAT; else whether they differ.
  boost::optional<bool> isDefectFirewall(bool symNat) const;

 private:
  void init();
  void sendFirstPacket();
  void firstPacketReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer);
  void sendSecondPacket();
  void sendThirdPacket();
  void thirdPacketReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer);

  boost::asio::io_service& ioService_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<StunSocket> socket_;
  Callback callback_;
  bool done_ = false;
  boost::asio::ip::udp::endpoint server_;
  boost::asio::ip::udp::endpoint changedAddress_;
  boost::asio::ip::udp::endpoint firstMapped_;
  boost::asio::ip::udp::endpoint thirdMapped_;
  mutable std::mutex mutex_;  // guards done_, callback_, the timer, the endpoints and the time
  std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point> firstRequestTime_;
  const std::unique_ptr<Timer> timer_;
};

}  // namespace stun
}  // namespace trelk
