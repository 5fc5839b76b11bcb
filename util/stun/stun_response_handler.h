#pragma once
// What every STUN operation reports: an error code and, for an answer, its sender with the
// decoded message.
#include <functional>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "util/stun/stun_message.h"

namespace trelk {
namespace stun {

using StunAnswer = std::pair<boost::asio::ip::udp::endpoint, StunMessage>;
using ResponseHandler = std::function<void(const boost::system::error_code&, boost::optional<StunAnswer>)>;

}  // namespace stun
}  // namespace trelk
