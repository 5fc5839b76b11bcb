#pragma once
// Whether the network synthesizes IPv6 addresses for IPv4-only hosts (NAT64 with DNS64): the
// well-known name "ipv4only.arpa" is resolved for IPv6 only, and the addresses that come back
// tell whether they share a predictable 96-bit prefix.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "comm/packet/stun_result.h"

namespace trelk {
namespace stun {

// present: the list is not empty. With two or more addresses, prefix = bytes 0-11 of the first
// and four zero bytes, and predictable = the first two share bytes 0-11 and the first ends in
// 192.0.0.x. With fewer, predictable false and prefix all zero.
Nat64TestResult nat64TestResult(const std::vector<boost::asio::ip::address_v6>& addresses);

// Statistics value of a result.
Nat64Type nat64Type(const Nat64TestResult& result);

class Nat64Test : public std::enable_shared_from_this<Nat64Test> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Callback = std::function<void(const boost::system::error_code&)>;

  static std::shared_ptr<Nat64Test> create();
  // Only through create().
  explicit Nat64Test(Key);
  Nat64Test(const Nat64Test&) = delete;
  Nat64Test& operator=(const Nat64Test&) = delete;

  // Starts the resolution; `callback` is posted once, with success or the resolver's error.
  void startNat64Test(Callback callback);
  // Abandons the resolution and posts the callback with success, unless it was posted already.
  // A resolution that still completes stores its result and delivers nothing.
  void cancel();

  Nat64TestResult result() const;

 private:
  void nat64AddressResolved(const boost::system::error_code& ec, const boost::asio::ip::udp::resolver::results_type& results);

  Nat64TestResult result_;
  boost::asio::io_service& ioService_;
  Callback callback_;
  std::unique_ptr<boost::asio::ip::udp::resolver> resolver_;
  mutable std::mutex mutex_;  // guards result_, callback_ and resolver_
};

}  // namespace stun
}  // namespace trelk
