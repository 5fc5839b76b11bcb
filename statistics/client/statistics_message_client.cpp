/*
 * Collects what is known about one connect attempt and turns it into a report on request. The
 * setters overwrite single fields under one mutex, and the last value set wins. A send copies all
 * fields into a StatisticsReport and posts it to the actor list, if that still exists. A report
 * may be sent at any time; fields not set by then keep their defaults.
 */
#include "statistics/client/statistics_message_client.h"

#include <limits>

#include <boost/make_shared.hpp>

#include "base/log.h"
#include "statistics/client/statistics_automata_client.h"

TRELK_LOG_REGISTER(AUTOMATA)

namespace trelk {

std::shared_ptr<StatisticsMessageClient> StatisticsMessageClient::create(
    const std::string& deviceName, const boost::shared_ptr<AutomataList>& actorList) {
  return std::make_shared<StatisticsMessageClient>(Token(), deviceName, actorList);
}

StatisticsMessageClient::StatisticsMessageClient(Token, const std::string& deviceName,
                                                 const boost::shared_ptr<AutomataList>& actorList)
    : deviceName_(deviceName), actorList_(actorList), created_(Clock::now()) {}

void StatisticsMessageClient::setCPId(const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  userId_ = userId;
}

void StatisticsMessageClient::setConnectionType(uint8_t connectionType) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectionType_ = connectionType;
}

void StatisticsMessageClient::setTSI(const TSI& tsi) {
  std::lock_guard<std::mutex> lock(mutex_);
  tsi_ = tsi;
}

void StatisticsMessageClient::setStunResult(const stun::StunResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  stunResult_ = result;
}

void StatisticsMessageClient::setRendezvousStats(const std::shared_ptr<RendezvousStats>& stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  rendezvousStats_ = stats;
}

// The device name and the creation time are const, so they are read without the lock.
StatisticsReport StatisticsMessageClient::snapshot(uint8_t type, Clock::time_point now) const {
  StatisticsReport report;
  report.type = type;
  report.deviceName = deviceName_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - created_).count();
  const std::chrono::milliseconds::rep most = std::numeric_limits<uint32_t>::max();
  // Clamped before narrowing, since a plain cast would wrap: 1500 ms stays 1500, a `now` before
  // creation gives 0, and 5000000000 ms gives 4294967295, about 49.7 days.
  report.durationMs = static_cast<uint32_t>(elapsed < 0 ? 0 : (elapsed > most ? most : elapsed));
  std::lock_guard<std::mutex> lock(mutex_);
  report.userId = userId_;
  report.connectionType = connectionType_;
  report.tsi = tsi_;
  report.stunResult = stunResult_;
  // The content is copied now, not when the pointer was set, so figures added in between are in
  // the report.
  if (rendezvousStats_) report.rendezvousStats = *rendezvousStats_;
  return report;
}

void StatisticsMessageClient::sendStatisticsMessage(uint8_t type) {
  const boost::shared_ptr<AutomataList> list = actorList_.lock();
  if (!list) {
    TLOG_DEBUG << "Statistics report " << static_cast<unsigned>(type) << " for " << deviceName_
               << " dropped: the application is gone";
    return;
  }
  // The snapshot is complete and its lock released before the list is called, so setters never
  // wait for the posting.
  list->sendMessage(boost::make_shared<StatisticsReportMessage>(StatisticsAutomataClient::automataId(),
                                                                snapshot(type, Clock::now())));
}

}  // namespace trelk
