#include "util/discovery/socket_owner.h"

namespace trelk {

void SocketOwner::destroy() {
  boost::system::error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(boost::asio::ip::udp::socket::shutdown_both, ignored);
}

}  // namespace trelk
