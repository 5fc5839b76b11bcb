#pragma once
// The browsing history: the device hosts the user reached, most recent last, in
// "<user data>/data/history.txt" (one host per line, each ended by LF, no repeats, at most 100).
// The file is the only state: every operation reads it afresh. Fed by the topic of successful
// connections and by "/history_add"; read by "/history_read_jsonp", "/discover" and the DNS
// warm-up.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "util/topic/trelk_topic_service.h"
#include "util/trelk_singleton.h"

namespace trelk {

class MagicHistoryImpl;

// Process-wide, through Singleton<MagicHistory>::accessInstance(false). Construction subscribes
// the history to the topic of successful connections; destruction unsubscribes it.
class MagicHistory : public Singleton<MagicHistory> {
 public:
  MagicHistory();
  virtual ~MagicHistory();

  // Nothing by itself: start-up calls it so that the singleton, and with it the subscription,
  // exists from then on.
  void listenForConnects();
  // Records `host` as the most recent visit; a host holding a control byte is not recorded.
  void visitHost(const std::string& host);
  // Replaces `hosts` with every recorded host, oldest first; untouched when the user data
  // directory cannot be resolved.
  void allHosts(std::vector<std::string>& hosts);
  // Appends up to `count` hosts, most recent first; `hosts` is not cleared.
  void lastHosts(std::vector<std::string>& hosts, size_t count);
  // Rewrites the file with exactly `hosts`, in order. Takes no lock.
  void writeHosts(const std::vector<std::string>& hosts);

 private:
  boost::shared_ptr<MagicHistoryImpl> impl_;
};

class MagicHistoryImpl : public ITrelkTopicListener {
  struct Key {};

 public:
  // The topic the connection factory publishes each reached host on.
  static const char* const kTopic;
  static constexpr size_t kMaxHosts = 100;
  static constexpr const char* kFileName = "history.txt";

  // Not subscribed yet: MagicHistory subscribes it.
  static boost::shared_ptr<MagicHistoryImpl> create();
  explicit MagicHistoryImpl(Key) {}

  // Runs on the topic notifier, with the topic service's subscription lock held: visits the host
  // of kTopic, ignores any other topic.
  void receiveNotification(const std::string& topic, const std::string& message) override;
  ~MagicHistoryImpl() override = default;

  // Each takes the history lock for the whole operation.
  void visitHost(const std::string& host);
  void allHosts(std::vector<std::string>& hosts);
  void lastHosts(std::vector<std::string>& hosts, size_t count);

  // The caller holds the history lock (it is not recursive).
  // `hosts` := the recorded hosts, oldest first, each once, without `except` and without lines
  // that are empty once stripped of blanks, tabs, CRs and LFs; untouched when the file name
  // cannot be made, empty when the file is missing.
  void allHostsExcept(std::vector<std::string>& hosts, const std::string& except);
  // Nothing when the file name cannot be made or the file cannot be created.
  void writeHosts(const std::vector<std::string>& hosts);

  // "<user data>/data/history.txt", the folder made when missing; false when either fails.
  static bool historyFileName(std::string& name);

 private:
  std::mutex mutex_;
};

}  // namespace trelk
