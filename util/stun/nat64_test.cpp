#include "util/stun/nat64_test.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {

using boost::asio::ip::address_v6;
using boost::asio::ip::udp;

namespace {
constexpr size_t kPrefixBytes = 12;
boost::system::error_code success() { return trelkError(TrelkErrc::kSuccess); }
}  // namespace

Nat64TestResult nat64TestResult(const std::vector<address_v6>& addresses) {
  Nat64TestResult r;
  r.present = !addresses.empty();
  if (addresses.size() < 2) return r;
  const address_v6::bytes_type first = addresses[0].to_bytes();
  const address_v6::bytes_type second = addresses[1].to_bytes();
  address_v6::bytes_type prefix{};
  std::copy(first.begin(), first.begin() + kPrefixBytes, prefix.begin());
  r.prefix = address_v6(prefix);
  r.predictable = std::equal(first.begin(), first.begin() + kPrefixBytes, second.begin()) && first[12] == 192 &&
                  first[13] == 0 && first[14] == 0;
  return r;
}

Nat64Type nat64Type(const Nat64TestResult& result) {
  if (!result.present) return Nat64Type::NOT_PRESENT;
  return result.predictable ? Nat64Type::PREDICTABLE : Nat64Type::UNPREDICTABLE;
}

std::shared_ptr<Nat64Test> Nat64Test::create() { return std::make_shared<Nat64Test>(Key{}); }

Nat64Test::Nat64Test(Key) : ioService_(TrelkIoServiceSingleton::instance()) {}

void Nat64Test::startNat64Test(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
  resolver_ = std::make_unique<udp::resolver>(ioService_);
  resolver_->async_resolve(udp::v6(), "ipv4only.arpa", "4242", udp::resolver::address_configured,
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       const udp::resolver::results_type& results) {
                             self->nat64AddressResolved(ec, results);
                           });
}

void Nat64Test::nat64AddressResolved(const boost::system::error_code& ec, const udp::resolver::results_type& results) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ec) {
    std::vector<address_v6> addresses;
    for (const auto& entry : results) {
      const boost::asio::ip::address a = entry.endpoint().address();
      if (a.is_v6()) addresses.push_back(a.to_v6());
    }
    result_ = nat64TestResult(addresses);
  }
  if (callback_) {
    boost::asio::post(ioService_, [callback = std::move(callback_), code = ec ? ec : success()] { callback(code); });
    callback_ = nullptr;
  }
}

void Nat64Test::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The resolution is left to finish: its result is still stored, but it finds no callback.
  if (callback_) {
    boost::asio::post(ioService_, [callback = std::move(callback_)] { callback(success()); });
    callback_ = nullptr;
  }
}

Nat64TestResult Nat64Test::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

}  // namespace stun
}  // namespace trelk
