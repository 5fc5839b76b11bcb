#pragma once
// Stands in for the statistics actor on a bare actor list and keeps every report sent to it,
// so tests can see which statistics messages a connect produced.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/automata.h"
#include "framework/automata_list.h"
#include "statistics/client/statistics_automata_client.h"
#include "statistics/client/statistics_message_client.h"
#include "statistics/client/statistics_report.h"

namespace trelk {
namespace test {

class StatisticsRecorder {
 public:
  StatisticsRecorder() : list_(AutomataList::create("statistics-recorder", 1)), actor_(boost::make_shared<Actor>()) {
    (void)list_->insertAutomata(actor_);
    (void)list_->start();
  }
  ~StatisticsRecorder() {
    list_->stop();
    list_->join();
  }
  StatisticsRecorder(const StatisticsRecorder&) = delete;
  StatisticsRecorder& operator=(const StatisticsRecorder&) = delete;

  std::shared_ptr<StatisticsMessageClient> client(const std::string& device = "device") {
    return StatisticsMessageClient::create(device, list_);
  }
  std::vector<StatisticsReport> reports() const {
    std::lock_guard<std::mutex> lock(actor_->mutex);
    return actor_->reports;
  }
  bool waitForCount(size_t n, int ms) const {
    std::unique_lock<std::mutex> lock(actor_->mutex);
    return actor_->arrived.wait_for(lock, std::chrono::milliseconds(ms), [&] { return actor_->reports.size() >= n; });
  }

 private:
  struct Actor : Automata {
    Actor() : Automata(nullptr, StatisticsAutomataClient::automataId()) {}
    void event(const boost::shared_ptr<Message>& message) override {
      auto report = boost::dynamic_pointer_cast<StatisticsReportMessage>(message);
      if (!report) return;
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(report->report());
      arrived.notify_all();
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<StatisticsReport> reports;
  };

  boost::shared_ptr<AutomataList> list_;
  boost::shared_ptr<Actor> actor_;
};

}  // namespace test
}  // namespace trelk
