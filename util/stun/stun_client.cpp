#include "util/stun/stun_client.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/stun_server_address.h"

namespace trelk {
namespace stun {

using boost::asio::ip::udp;

namespace {
// The default STUN server's built-in address, port 3478: the route towards it names the local
// address. Deliberately not the configured server, which may sit on another path.
udp::endpoint defaultStunServer() {
  const udp::endpoint ep = stunServer(Configuration::instance->stunServer(true));
  return udp::endpoint(ep.address(), 3478);
}
}  // namespace

std::shared_ptr<StunClient> StunClient::createSymnatTest(boost::asio::io_service& io, std::string server,
                                                         std::function<void()> callback) {
  auto client = std::make_shared<StunClient>(Key{}, io);
  client->init();
  client->asyncSymnatTest(std::move(server), std::move(callback));
  return client;
}

StunClient::StunClient(Key, boost::asio::io_service& io)
    : ioService_(io), findLocalIp_(FindLocalIp::create()), localAddress_(boost::asio::ip::address_v4::any()) {}

void StunClient::init() {
  mapping_ = std::make_shared<StunMapping>();
  filteringTest_ = std::make_shared<StunFilteringTest>();
  defectFirewall_ = StunDefectFirewall::create();
  nat64Test_ = Nat64Test::create();
}

void StunClient::asyncSymnatTest(std::string server, std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  auto self = shared_from_this();
  mapping_->doTest(
      std::move(server),
      [self](const boost::system::error_code& ec, const udp::endpoint& ep) { self->handleFoundWorkingStunServer(ec, ep); },
      [self] { self->handleMappingTestDone(); });
  findLocalIp_->asyncGetLocalIp(defaultStunServer(), [self](const boost::system::error_code& ec,
                                                             boost::asio::ip::address a) { self->handleGotLocalIp(ec, a); });
  nat64Test_->startNat64Test([self](const boost::system::error_code& ec) { self->handleNat64TestDone(ec); });
}

void StunClient::handleFoundWorkingStunServer(const boost::system::error_code& ec, const udp::endpoint& server) {
  // Called under the mapping test's mutex: no client lock, no call into the mapping test.
  if (ec) return;
  filteringTest_->doTest(server);
  defectFirewall_->doTest(server, [self = shared_from_this()](const boost::system::error_code& e) {
    self->handleDefectFirewallTestCompleted(e);
  });
}

bool StunClient::setDoneAndTest(bool StunClient::*flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  this->*flag = true;
  return mappingDone_ && defectFirewallDone_ && nat64Done_;
}

void StunClient::testIfDone(bool allDone) {
  if (allDone) doCallback();
}

void StunClient::handleMappingTestDone() {
  TLOG_TRACE << "StunClient::handleMappingTestDone";
  testIfDone(setDoneAndTest(&StunClient::mappingDone_));
}

void StunClient::handleNat64TestDone(const boost::system::error_code&) {
  TLOG_TRACE << "StunClient::handleNat64TestDone";
  testIfDone(setDoneAndTest(&StunClient::nat64Done_));
}

void StunClient::handleDefectFirewallTestCompleted(const boost::system::error_code&) {
  TLOG_TRACE << "StunClient::handleDefectFirewallTestCompleted";
  testIfDone(setDoneAndTest(&StunClient::defectFirewallDone_));
}

void StunClient::handleGotLocalIp(const boost::system::error_code&, boost::asio::ip::address address) {
  std::lock_guard<std::mutex> lock(mutex_);
  localAddress_ = address;
}

void StunClient::doCallback() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::RUNNING) return;
  state_ = State::DONE;
  mapping_->cancel();
  findLocalIp_->cancel();
  filteringTest_->cancel();
  defectFirewall_->cancel();
  nat64Test_->cancel();
  if (callback_) {
    boost::asio::post(ioService_, callback_);
    callback_ = nullptr;
  }
}

void StunClient::addServer(const udp::endpoint& server) { mapping_->addServer(server); }

udp::endpoint StunClient::getLocalEp() const {
  boost::asio::ip::address local;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    local = localAddress_;
  }
  return udp::endpoint(local, mapping_->localPort());
}

StunMappingType StunClient::getMappingType() const {
  const udp::endpoint m = mapping_->mappedEndpoint();
  const udp::endpoint a = mapping_->changedAddressMapped();
  const udp::endpoint p = mapping_->changedPortMapped();
  if (isUnset(m)) return StunMappingType::BLOCKED;
  if (getLocalEp() == m) return StunMappingType::NO_NAT;
  if (isUnset(a) || isUnset(p)) return StunMappingType::NAT;
  if (m == a) return StunMappingType::INDEPENDENT;
  if (m == p) return StunMappingType::ADDRESS_DEPENDENT;
  return StunMappingType::PORT_DEPENDENT;
}

StunFilteringType StunClient::getFilteringType() const {
  return filteringTest_ ? filteringTest_->getFilteringType() : StunFilteringType::PENDING;
}

bool StunClient::isSymNat() const {
  const StunMappingType type = getMappingType();
  return type == StunMappingType::ADDRESS_DEPENDENT || type == StunMappingType::PORT_DEPENDENT;
}

boost::optional<bool> StunClient::missingRouterFirewall() const {
  if (!defectFirewall_) return boost::none;
  return defectFirewall_->isDefectFirewall(isSymNat());
}

bool StunClient::portPreserving() const { return mapping_->localPort() == mapping_->mappedEndpoint().port(); }

IPXdata StunClient::getIPX() const {
  IPXdata ipx(getLocalEp(), mapping_->mappedEndpoint(), isSymNat() ? IPXdata::SYM_NAT : IPXdata::UNKNOWN);
  TLOG_TRACE << "getIPX " << ipx;
  return ipx;
}

std::shared_ptr<StunSocket> StunClient::getMappingSocket() const { return mapping_->socket(); }

StunResult StunClient::getStunResult() const {
  StunResult r;
  r.nat64 = nat64Test_->result();
  r.filteringType = getFilteringType();
  r.mappingType = getMappingType();
  const bool symNat =
      r.mappingType == StunMappingType::ADDRESS_DEPENDENT || r.mappingType == StunMappingType::PORT_DEPENDENT;
  if (defectFirewall_) r.missingRouterFirewall = defectFirewall_->isDefectFirewall(symNat);
  r.mappedEndpoint = mapping_->mappedEndpoint();
  r.mappedChangedAddress = mapping_->changedAddressMapped();
  r.mappedChangedPort = mapping_->changedPortMapped();
  r.portPreserving = mapping_->localPort() == r.mappedEndpoint.port();
  r.hairpin = mapping_->hairpin();
  r.genericNatAlg = mapping_->genericNatAlg();
  r.globalIpChanges = r.mappedEndpoint.address() != r.mappedChangedAddress.address();
  r.localEndpoint = getLocalEp();
  const auto now = std::chrono::steady_clock::now();
  r.dnsLatency = spanMilliseconds(mapping_->dnsTime(), now);
  r.udpLatency = spanMilliseconds(mapping_->udpTime(), now);
  r.servers = mapping_->getServerList();
  r.fastestServer = mapping_->workingServer();
  return r;
}

}  // namespace stun
}  // namespace trelk
