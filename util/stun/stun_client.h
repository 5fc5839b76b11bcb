#pragma once
// One NAT analysis of the local network path. The mapping test, the local-address lookup and
// the NAT64 test start at once; the filtering and defect-firewall tests start as soon as the
// mapping test knows a working server. The completion callback is posted once, to the given io
// service, when the mapping, defect-firewall and NAT64 tests have ended, or at cancel(); the
// results stay readable during and after the analysis.
//
// Without a working server the defect-firewall test never starts, so only cancel() ends the
// analysis then.
//
// Lock order: the client's mutex before any test's (doCallback cancels the tests under it); the
// tests never call into the client under their own mutexes, except the mapping test's report of
// a working server, whose handler takes no client lock.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "comm/packet/ipx_data.h"
#include "comm/packet/stun_result.h"
#include "util/stun/find_local_ip.h"
#include "util/stun/nat64_test.h"
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering_test.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_socket.h"

namespace trelk {
namespace stun {

class StunClient : public std::enable_shared_from_this<StunClient> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Makes the client, its tests, and starts the analysis of `server` (a host name or address;
  // every server is asked on port 3478). `callback` is posted to `io`.
  static std::shared_ptr<StunClient> createSymnatTest(boost::asio::io_service& io, std::string server,
                                                      std::function<void()> callback);
  // Only through createSymnatTest().
  StunClient(Key, boost::asio::io_service& io);
  StunClient(const StunClient&) = delete;
  StunClient& operator=(const StunClient&) = delete;

  // Ends the analysis once: every test is cancelled and the callback posted.
  void cancel() { doCallback(); }
  void doCallback();
  // One more server for the mapping test.
  void addServer(const boost::asio::ip::udp::endpoint& server);

  StunMappingType getMappingType() const;
  StunFilteringType getFilteringType() const;
  boost::optional<bool> missingRouterFirewall() const;
  bool portPreserving() const;
  bool isSymNat() const;
  // The local address towards the default STUN server with the mapping socket's local port.
  boost::asio::ip::udp::endpoint getLocalEp() const;
  IPXdata getIPX() const;
  StunResult getStunResult() const;
  // The mapping test's socket, whose NAT binding the analysis measured.
  std::shared_ptr<StunSocket> getMappingSocket() const;

 private:
  void init();
  void asyncSymnatTest(std::string server, std::function<void()> callback);
  void handleFoundWorkingStunServer(const boost::system::error_code& ec, const boost::asio::ip::udp::endpoint& server);
  void handleMappingTestDone();
  void handleGotLocalIp(const boost::system::error_code& ec, boost::asio::ip::address address);
  void handleNat64TestDone(const boost::system::error_code& ec);
  void handleDefectFirewallTestCompleted(const boost::system::error_code& ec);
  // Sets `flag` and tells whether all three tests are done, under the mutex.
  bool setDoneAndTest(bool StunClient::*flag);
  void testIfDone(bool allDone);

  enum class State : uint32_t { RUNNING = 0, DONE = 1 };

  State state_ = State::RUNNING;
  boost::asio::io_service& ioService_;
  mutable std::mutex mutex_;  // guards state_, callback_, the done flags and localAddress_
  std::function<void()> callback_;
  std::shared_ptr<FindLocalIp> findLocalIp_;
  std::shared_ptr<StunMapping> mapping_;
  std::shared_ptr<StunFilteringTest> filteringTest_;
  std::shared_ptr<StunDefectFirewall> defectFirewall_;
  std::shared_ptr<Nat64Test> nat64Test_;
  bool mappingDone_ = false;
  bool defectFirewallDone_ = false;
  bool nat64Done_ = false;
  boost::asio::ip::address localAddress_;
};

}  // namespace stun
}  // namespace trelk
