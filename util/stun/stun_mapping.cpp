#include "util/stun/stun_mapping.h"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_utils.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {

using boost::asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

namespace {
const char kStunPort[] = "3478";
}  // namespace

udp::endpoint unsetEndpoint() { return udp::endpoint(boost::asio::ip::address_v4::any(), 0); }
bool isUnset(const udp::endpoint& ep) { return ep == unsetEndpoint(); }

uint32_t spanMilliseconds(const TimeSpan& span, SteadyClock::time_point now) {
  const SteadyClock::time_point end = span.second == SteadyClock::time_point() ? now : span.second;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - span.first).count();
  return ms < 0 ? 0 : static_cast<uint32_t>(ms);
}

StunMapping::StunMapping(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : realClock()),
      dnsTime_{clock_->now(), {}},
      udpTime_{clock_->now(), {}},
      resolver_(TrelkIoServiceSingleton::instance()),
      workingServer_(unsetEndpoint()),
      mappedEndpoint_(unsetEndpoint()),
      changedPortMapped_(unsetEndpoint()),
      changedAddressMapped_(unsetEndpoint()),
      socket_(StunSocket::create()) {}

void StunMapping::doTest(std::string server, FoundCallback found, DoneCallback done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    foundWorkingServerCallback_ = std::move(found);
    doneCallback_ = std::move(done);
  }
  resolveAddress(server);
}

void StunMapping::resolveAddress(const std::string& server) {
  std::lock_guard<std::mutex> lock(mutex_);
  dnsTime_.first = clock_->now();
  // The whole text is the host: a port written after a colon makes it unresolvable.
  resolver_.async_resolve(udp::v4(), server, kStunPort, udp::resolver::address_configured,
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      const udp::resolver::results_type& results) {
                            std::vector<udp::endpoint> found;
                            if (!ec) {
                              for (const auto& entry : results) found.push_back(entry.endpoint());
                            }
                            {
                              std::lock_guard<std::mutex> inner(self->mutex_);
                              self->dnsTime_.second = self->clock_->now();
                            }
                            for (const udp::endpoint& ep : found) self->addServer(ep);
                          });
}

void StunMapping::addServer(const udp::endpoint& server) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || !isUnset(workingServer_) || servers_.count(server) != 0) return;
    servers_.insert(server);
  }
  sendBindingRequest(server);
}

void StunMapping::sendBindingRequest(const udp::endpoint& server) {
  TLOG_TRACE << "Sending stun packet to " << server;
  std::lock_guard<std::mutex> lock(mutex_);
  sendLocked(server, &StunMapping::dataReceived);
}

void StunMapping::sendBindingRequest(const std::set<udp::endpoint>& servers) {
  for (const udp::endpoint& ep : servers) sendBindingRequest(ep);
}

void StunMapping::sendLocked(const udp::endpoint& to,
                             void (StunMapping::*handler)(const boost::system::error_code&, boost::optional<StunAnswer>)) {
  if (cancelled_) return;
  RetransmitableStunRequest::create(
      socket_, to, StunMessageBindingRequest::create(false, false),
      [self = shared_from_this(), handler](const boost::system::error_code& ec,
                                           boost::optional<StunAnswer> answer) {
        ((*self).*handler)(ec, std::move(answer));
      },
      std::make_shared<DefaultRetransmissionPolicy>(), clock_);
}

void StunMapping::dataReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer) {
  if (ec) {
    // A request that our own cancel ended did not fail.
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled = cancelled_;
    }
    // As a condition: the socket's own cancel reports the generic code, asio's abort the system one.
    if (cancelled && ec == boost::system::errc::operation_canceled) {
      TLOG_TRACE << "Data recv cancelled";
      return;
    }
    TLOG_ERROR << "Data recv failed " << ec.value() << " message " << ec.message();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_ || !answer) return;
  }
  if (answer->second.type == kBindingSuccessResponse) handleBindingResponseSuccess(answer->first, answer->second);
}

void StunMapping::handleBindingResponseSuccess(const udp::endpoint& from, const StunMessage& message) {
  const boost::optional<udp::endpoint> mapped = StunUtils::getMappedAddress(message);
  const boost::optional<udp::endpoint> xorMapped = StunUtils::getXorMappedAddress(message);
  const boost::optional<udp::endpoint> changed = StunUtils::getChangedAddress(message);
  const bool usable = (mapped || xorMapped) && changed;
  const bool natAlg = usable && mapped && xorMapped && *mapped != *xorMapped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isUnset(workingServer_)) return;
    // Stored before the follow-ups go out: their answers may end the test on another worker
    // before this one gets the lock again.
    if (mapped) mappedEndpoint_ = *mapped;
    if (xorMapped) mappedEndpoint_ = *xorMapped;
    if (!usable) return;
    workingServer_ = from;
    if (natAlg) genericNatAlg_ = true;
  }
  if (natAlg) TLOG_ERROR << "Mapped ep != xor mapped ep, probably due to generic nat alg.";
  foundWorkingStunServer(from, *changed, xorMapped ? *xorMapped : *mapped);
}

void StunMapping::foundWorkingStunServer(const udp::endpoint& server, const udp::endpoint& changed,
                                         const udp::endpoint& mapped) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (foundWorkingServerCallback_) {
      // Called in place: the owner starts its further tests against this server at once.
      foundWorkingServerCallback_(trelkError(TrelkErrc::kSuccess), server);
      foundWorkingServerCallback_ = nullptr;
    }
  }
  hairpinTest(mapped);
  changedPortTest(server, changed);
  changedAddressTest(changed);
}

void StunMapping::hairpinTest(const udp::endpoint& mapped) {
  std::lock_guard<std::mutex> lock(mutex_);
  sendLocked(mapped, &StunMapping::hairpinReceived);
}

void StunMapping::changedPortTest(const udp::endpoint& server, const udp::endpoint& changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  udpTime_.first = clock_->now();
  sendLocked(udp::endpoint(server.address(), changed.port()), &StunMapping::changedPortReceived);
}

void StunMapping::changedAddressTest(const udp::endpoint& changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  sendLocked(changed, &StunMapping::changedAddressReceived);
}

void StunMapping::hairpinReceived(const boost::system::error_code& ec, boost::optional<StunAnswer>) {
  TLOG_TRACE << "StunClient::hairpinReceived";
  if (ec) return;
  std::lock_guard<std::mutex> lock(mutex_);
  hairpin_ = true;
}

namespace {
// MAPPED-ADDRESS, then XOR-MAPPED-ADDRESS over it when present.
void storeMapped(const StunMessage& message, udp::endpoint& into) {
  if (auto m = StunUtils::getMappedAddress(message)) into = *m;
  if (auto x = StunUtils::getXorMappedAddress(message)) into = *x;
}
}  // namespace

void StunMapping::changedPortReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer) {
  TLOG_TRACE << "StunClient::changedPortReceived";
  std::lock_guard<std::mutex> lock(mutex_);
  udpTime_.second = clock_->now();
  if (changedPortDone_) return;
  changedPortDone_ = true;
  if (ec) return;
  if (answer) storeMapped(answer->second, changedPortMapped_);
  if (changedPortDone_ && changedAddressDone_) cancelLocked();
}

void StunMapping::changedAddressReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> answer) {
  TLOG_TRACE << "StunClient::changedAddressReceived";
  std::lock_guard<std::mutex> lock(mutex_);
  if (changedAddressDone_) return;
  changedAddressDone_ = true;
  if (ec) return;
  if (answer) storeMapped(answer->second, changedAddressMapped_);
  if (changedPortDone_ && changedAddressDone_) cancelLocked();
}

void StunMapping::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelLocked();
}

void StunMapping::cancelLocked() {
  if (cancelled_) return;
  cancelled_ = true;
  boost::asio::io_service& io = TrelkIoServiceSingleton::instance();
  if (doneCallback_) {
    boost::asio::post(io, doneCallback_);
    doneCallback_ = nullptr;
  }
  if (foundWorkingServerCallback_) {
    boost::asio::post(io, [callback = std::move(foundWorkingServerCallback_)] {
      callback(trelkError(TrelkErrc::kCanceled), unsetEndpoint());
    });
    foundWorkingServerCallback_ = nullptr;
  }
  // Lock order: this object's mutex before the socket's. The cancelled requests' handlers are
  // posted, so none of them runs here.
  socket_->cancel();
  // The pending resolution still completes; addServer then ignores its endpoints.
}

std::set<udp::endpoint> StunMapping::getServerList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return servers_;
}
udp::endpoint StunMapping::workingServer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workingServer_;
}
udp::endpoint StunMapping::mappedEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mappedEndpoint_;
}
udp::endpoint StunMapping::changedPortMapped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changedPortMapped_;
}
udp::endpoint StunMapping::changedAddressMapped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changedAddressMapped_;
}
bool StunMapping::hairpin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hairpin_;
}
bool StunMapping::genericNatAlg() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return genericNatAlg_;
}
TimeSpan StunMapping::dnsTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dnsTime_;
}
TimeSpan StunMapping::udpTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return udpTime_;
}
uint16_t StunMapping::localPort() const {
  boost::system::error_code ec;
  const udp::endpoint local = socket_->localEndpoint(ec);
  return ec ? 0 : local.port();
}

}  // namespace stun
}  // namespace trelk
