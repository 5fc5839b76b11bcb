#include "app/clientpeer/client_peer_root_automata.h"

#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/client_peer_connect_base_automata.h"
#include "app/clientpeer/client_peer_messages.h"
#include "app/clientpeer/tsi_generator.h"
#include "base/log.h"
#include "crypto/certificate.h"
#include "framework/automata_list.h"
#include "statistics/client/statistics_message_client.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(AUTOMATA)

namespace {
// The statistics type of a failed connect.
constexpr uint8_t kStatisticsConnectFailed = 5;

// Writes `connectId` into the holder unless an abort has claimed it first.
bool claimHolder(uint32_t& holder, uint32_t connectId) {
  uint32_t seen = __atomic_load_n(&holder, __ATOMIC_ACQUIRE);
  while (seen != trelk::ClientPeerConnectData::kAbortedBeforeStart) {
    if (__atomic_compare_exchange_n(&holder, &seen, connectId, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return true;
  }
  return false;
}
}  // namespace

void WaitForResult::setResult(connect_t result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_ || expired_) return;
    set_ = true;
    result_ = result;
  }
  changed_.notify_all();
}

void WaitForResult::requestAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  abortRequested_ = true;
}

bool WaitForResult::abortRequested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return abortRequested_;
}

void WaitForResult::expire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_) return;
    expired_ = true;
  }
  changed_.notify_all();
}

bool WaitForResult::waitForResult(trelk::Clock& clock, trelk::Clock::TimePoint deadline, connect_t& result) {
  const std::unique_ptr<trelk::Timer> timer = clock.makeTimer();
  timer->expireAt(deadline);
  const std::weak_ptr<WaitForResult> weak = weak_from_this();
  timer->wait([weak] {
    if (const auto self = weak.lock()) self->expire();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return set_ || expired_; });
  if (!set_) return false;
  result = result_;
  return true;
}

boost::shared_ptr<ClientPeerRootAutomata> ClientPeerRootAutomata::create(
    ClientPeer* clientPeer, std::shared_ptr<trelk::Certificate> certificate,
    const boost::shared_ptr<AutomataList>& actorList) {
  return boost::make_shared<ClientPeerRootAutomata>(clientPeer, std::move(certificate), actorList);
}

ClientPeerRootAutomata::ClientPeerRootAutomata(ClientPeer* clientPeer, std::shared_ptr<trelk::Certificate> certificate,
                                               const boost::shared_ptr<AutomataList>& actorList)
    : RootAutomata(clientPeer, automataId()),
      clientPeer_(clientPeer),
      certificate_(std::move(certificate)),
      actorList_(actorList) {
  TLOG_INFO << "Create new ClientPeerRootAutomata";
}

ClientPeerRootAutomata::~ClientPeerRootAutomata() = default;

ClientPeerRootAutomata::connect_t ClientPeerRootAutomata::connectTo(const std::string& deviceName,
                                                                     trelk::ClientPeerConnectData& data) {
  data.statistics = trelk::StatisticsMessageClient::create(deviceName, actorList_.lock());
  if (certificate_) data.statistics->setCPId(certificate_->getUserId());
  data.statistics->setConnectionType(0);
  const connect_t result = doConnectTo(deviceName, data);
  data.statistics->setTSI(data.tsi);
  if (result == trelk::ConnectionData::FAILURE) data.statistics->sendStatisticsMessage(kStatisticsConnectFailed);
  return result;
}

ClientPeerRootAutomata::connect_t ClientPeerRootAutomata::doConnectTo(const std::string& deviceName,
                                                                       trelk::ClientPeerConnectData& data) {
  const uint32_t connectId = trelk::TSIgenerator::instance().nextPeer();

  // The waiter is in place before the connect id is known outside and before the connect-base
  // actor exists: neither an abort nor a verdict finds none.
  auto waiter = std::make_shared<WaitForResult>();
  {
    std::lock_guard<std::mutex> lock(waitersMutex_);
    if (closed_) return trelk::ConnectionData::FAILURE;
    // Read by a connection factory's abort on another thread, which claims an empty holder
    // when it comes first.
    if (data.tsiHolder && !claimHolder(*data.tsiHolder, connectId)) {
      TLOG_DEBUG << "Connect to " << deviceName << " aborted before it started";
      data.reason = trelk::Event::USER_ABORT;
      return trelk::ConnectionData::FAILURE;
    }
    waiters_[connectId] = waiter;
  }

  auto result = std::make_shared<trelk::ClientPeerConnectData>(nullptr);
  result->statistics = data.statistics;
  result->p2pEncryption = data.p2pEncryption;
  const boost::shared_ptr<ClientPeerConnectBaseAutomata> actor =
      ClientPeerConnectBaseAutomata::create(clientPeer_, connectId, deviceName, certificate_, result);
  const boost::shared_ptr<AutomataList> list = actorList_.lock();
  connect_t verdict = trelk::ConnectionData::FAILURE;
  if (list && list->insertAutomata(actor)) {
    TLOG_DEBUG << "Inserted new CONNECT automata, getAutomataId: " << actor->getAutomataId();
    // An abort before the insertion found no actor: it goes again, now that there is one.
    if (waiter->abortRequested()) abortConnection(connectId);
    actor->startConnect();
    trelk::Clock& clock = clientPeer_->clock();
    if (waiter->waitForResult(clock, clock.now() + clientPeer_->settings().callerWait, verdict)) {
      // The actor wrote its result before it sent the verdict, and writes nothing after.
      data.takeResultOf(*result);
    } else {
      verdict = trelk::ConnectionData::FAILURE;
    }
  }
  {
    std::lock_guard<std::mutex> lock(waitersMutex_);
    waiters_.erase(connectId);
  }
  abortConnection(connectId);
  return verdict;
}

void ClientPeerRootAutomata::abortConnection(uint32_t connectId) {
  TLOG_TRACE << "abortConnection";
  {
    std::lock_guard<std::mutex> lock(waitersMutex_);
    const auto it = waiters_.find(connectId);
    if (it != waiters_.end()) it->second->requestAbort();
  }
  if (const boost::shared_ptr<AutomataList> list = actorList_.lock()) {
    list->sendMessage(CpAbortConnect::create(AutomataId(clientpeer_actor::CONNECT_BASE, connectId, 0)));
  }
}

void ClientPeerRootAutomata::event(const boost::shared_ptr<Message>& message) {
  if (const auto ended = boost::dynamic_pointer_cast<CpConnectEnded>(message)) {
    connectEnded(ended->connectId, ended->result);
    return;
  }
  TLOG_TRACE << "Unknown message " << describeMessage(*message);
}

void ClientPeerRootAutomata::connectEnded(uint32_t connectId, connect_t result) {
  std::shared_ptr<WaitForResult> waiter;
  {
    std::lock_guard<std::mutex> lock(waitersMutex_);
    const auto it = waiters_.find(connectId);
    if (it != waiters_.end()) waiter = it->second;
  }
  if (waiter) waiter->setResult(result);
}

void ClientPeerRootAutomata::close() {
  std::lock_guard<std::mutex> lock(waitersMutex_);
  closed_ = true;
  for (auto& entry : waiters_) entry.second->setResult(trelk::ConnectionData::FAILURE);
}

std::string ClientPeerRootAutomata::toString() const { return "ClientPeerRootAutomata " + getAutomataId().toString(); }

size_t ClientPeerRootAutomata::waiting() const {
  std::lock_guard<std::mutex> lock(waitersMutex_);
  return waiters_.size();
}
