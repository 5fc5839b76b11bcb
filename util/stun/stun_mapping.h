#pragma once
// The mapping part of a NAT analysis, from one STUN socket: the server text is resolved (port
// 3478 for every address), a Binding Request goes to every resolved endpoint and to extra ones
// handed in later, and the first answer that carries a mapped and a changed address makes its
// server the working server. Then three requests run in parallel on the same socket: to the own
// mapped endpoint (hairpin), to the server's address with the alternate port, and to the
// alternate address and port. The test ends (cancel()) when the later of the two changed
// requests ended without error, or when the owner cancels.
//
// The working-server report is called in place under this object's mutex: the callee must not
// call back into it. The done report and a cancelled working-server report are posted.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "util/clock.h"
#include "util/stun/stun_response_handler.h"
#include "util/stun/stun_socket.h"

namespace trelk {
namespace stun {

// {start, end}; end is the clock's zero until the measured operation ended.
using TimeSpan = std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>;

// end (or `now` when it is unset) minus start, truncated to whole milliseconds.
uint32_t spanMilliseconds(const TimeSpan& span, std::chrono::steady_clock::time_point now);

class StunMapping : public std::enable_shared_from_this<StunMapping> {
 public:
  using FoundCallback = std::function<void(const boost::system::error_code&, const boost::asio::ip::udp::endpoint&)>;
  using DoneCallback = std::function<void()>;

  // Its requests' retransmissions and its time spans run on `clock`.
  explicit StunMapping(std::shared_ptr<Clock> clock = realClock());
  StunMapping(const StunMapping&) = delete;
  StunMapping& operator=(const StunMapping&) = delete;

  // Once per object.
  void doTest(std::string server, FoundCallback found, DoneCallback done);
  // Asks one more server, unless it was asked before, a working server is known or the test ended.
  void addServer(const boost::asio::ip::udp::endpoint& server);
  void cancel();

  std::set<boost::asio::ip::udp::endpoint> getServerList() const;
  boost::asio::ip::udp::endpoint workingServer() const;
  boost::asio::ip::udp::endpoint mappedEndpoint() const;
  boost::asio::ip::udp::endpoint changedPortMapped() const;
  boost::asio::ip::udp::endpoint changedAddressMapped() const;
  bool hairpin() const;
  bool genericNatAlg() const;
  TimeSpan dnsTime() const;
  TimeSpan udpTime() const;
  // The local port of the mapping socket; 0 when it cannot be read (taken).
  uint16_t localPort() const;
  const std::shared_ptr<StunSocket>& socket() const { return socket_; }

 private:
  void resolveAddress(const std::string& server);
  void sendBindingRequest(const boost::asio::ip::udp::endpoint& server);
  void sendBindingRequest(const std::set<boost::asio::ip::udp::endpoint>& servers);
  void dataReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer);
  void handleBindingResponseSuccess(const boost::asio::ip::udp::endpoint& from, const StunMessage& message);
  void foundWorkingStunServer(const boost::asio::ip::udp::endpoint& server, const boost::asio::ip::udp::endpoint& changed,
                              const boost::asio::ip::udp::endpoint& mapped);
  void hairpinTest(const boost::asio::ip::udp::endpoint& mapped);
  void changedPortTest(const boost::asio::ip::udp::endpoint& server, const boost::asio::ip::udp::endpoint& changed);
  void changedAddressTest(const boost::asio::ip::udp::endpoint& changed);
  void hairpinReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer);
  void changedPortReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer);
  void changedAddressReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer);
  // Under mutex_: a Binding Request without change flags to `to`, unless cancelled.
  void sendLocked(const boost::asio::ip::udp::endpoint& to,
                  void (StunMapping::*handler)(const boost::system::error_code&, boost::optional<StunAnswer>));
  void cancelLocked();

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;  // guards every field below
  bool changedPortDone_ = false;
  bool changedAddressDone_ = false;
  bool cancelled_ = false;
  FoundCallback foundWorkingServerCallback_;
  DoneCallback doneCallback_;
  TimeSpan dnsTime_;
  TimeSpan udpTime_;
  bool hairpin_ = false;
  bool genericNatAlg_ = false;
  boost::asio::ip::udp::resolver resolver_;
  std::set<boost::asio::ip::udp::endpoint> servers_;
  boost::asio::ip::udp::endpoint workingServer_;
  boost::asio::ip::udp::endpoint mappedEndpoint_;
  boost::asio::ip::udp::endpoint changedPortMapped_;
  boost::asio::ip::udp::endpoint changedAddressMapped_;
  std::shared_ptr<StunSocket> socket_;
};

// 0.0.0.0 port 0.
boost::asio::ip::udp::endpoint unsetEndpoint();
bool isUnset(const boost::asio::ip::udp::endpoint& ep);

}  // namespace stun
}  // namespace trelk
