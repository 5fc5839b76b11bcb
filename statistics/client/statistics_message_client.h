#pragma once
// The statistics report of one connect attempt. Whoever takes part in the attempt sets what it
// knows; sendStatisticsMessage hands a snapshot to the statistics actor, which sends it on.
// Setters and sends may come from different threads. The time since creation is the report's
// duration.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "comm/packet/rendezvous_stats.h"
#include "comm/packet/stun_result.h"
#include "framework/automata_list.h"
#include "statistics/client/statistics_report.h"
#include "util/tsi.h"

namespace trelk {

class StatisticsMessageClient {
 public:
  typedef std::chrono::steady_clock Clock;

  // The actor list is not kept alive by the client: once it is gone or stopped, sends do
  // nothing.
  static std::shared_ptr<StatisticsMessageClient> create(const std::string& deviceName,
                                                         const boost::shared_ptr<AutomataList>& actorList);
  struct Token {
   private:
    friend class StatisticsMessageClient;
    Token() {}
  };
  // Through create only.
  StatisticsMessageClient(Token, const std::string& deviceName, const boost::shared_ptr<AutomataList>& actorList);
  StatisticsMessageClient(const StatisticsMessageClient&) = delete;
  StatisticsMessageClient& operator=(const StatisticsMessageClient&) = delete;

  void setCPId(const std::string& userId);
  void setConnectionType(uint8_t connectionType);
  void setTSI(const TSI& tsi);
  // Keeps a copy of the whole record.
  void setStunResult(const stun::StunResult& result);
  // Read when a report is sent; an empty pointer sends none.
  void setRendezvousStats(const std::shared_ptr<RendezvousStats>& stats);

  // Posts a snapshot with this statistics type to the statistics actor; never blocks.
  void sendStatisticsMessage(uint8_t type);
  // The snapshot that a send of this type would post at `now`.
  StatisticsReport snapshot(uint8_t type, Clock::time_point now) const;

 private:
  const std::string deviceName_;
  const boost::weak_ptr<AutomataList> actorList_;
  const Clock::time_point created_;

  mutable std::mutex mutex_;
  std::string userId_;
  uint8_t connectionType_ = 0;
  TSI tsi_;
  boost::optional<stun::StunResult> stunResult_;
  std::shared_ptr<RendezvousStats> rendezvousStats_;
};

}  // namespace trelk
