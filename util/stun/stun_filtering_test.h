#pragma once
// Which inbound packets the NAT lets through: from its own socket, the working server is asked
// to answer from its other address (change IP) and from its other port (change port). An answer
// to the first means endpoint-independent filtering, to the second only address-dependent, to
// neither (or not yet) port-dependent.
#include <memory>
#include <mutex>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "comm/packet/stun_result.h"
#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_response_handler.h"
#include "util/stun/stun_socket.h"

namespace trelk {
namespace stun {

class StunFilteringTest : public std::enable_shared_from_this<StunFilteringTest> {
 public:
  StunFilteringTest();
  StunFilteringTest(const StunFilteringTest&) = delete;
  StunFilteringTest& operator=(const StunFilteringTest&) = delete;

  // Once per object.
  void doTest(boost::asio::ip::udp::endpoint server);
  // INDEPENDENT, ADDRESS_DEPENDENT or PORT_DEPENDENT; never PENDING.
  StunFilteringType getFilteringType() const;
  // Ends the pending requests; they count as failed.
  void cancel();

 private:
  void initRequests();
  void handleChangeAddressAnswer(const boost::system::error_code& ec, boost::optional<StunAnswer> answer);
  void handleChangePortAnswer(const boost::system::error_code& ec, boost::optional<StunAnswer> answer);

  std::shared_ptr<StunSocket> socket_;
  std::shared_ptr<RetransmitableStunRequest> changeAddressRequest_;
  std::shared_ptr<RetransmitableStunRequest> changePortRequest_;
  boost::asio::ip::udp::endpoint server_;
  bool changeAddressAnswered_ = false;
  bool changeAddressFailed_ = false;
  bool changePortAnswered_ = false;
  bool changePortFailed_ = false;
  mutable std::mutex mutex_;  // guards the four flags, server_ and the requests
};

}  // namespace stun
}  // namespace trelk
