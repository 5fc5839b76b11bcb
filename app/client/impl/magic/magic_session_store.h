#pragma once
// The process-wide store of web UI sessions: the simple parameters each session saved with its
// last rendered page, by session id. Any request thread may call it (one mutex). A saved map is
// never changed after it is stored, so a reader may use the map it got without the lock.
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

namespace trelk {

class MagicSessionStore {
 public:
  typedef std::map<std::string, std::string> Values;

  // Sessions kept; a save beyond this drops the session whose last save is the oldest.
  static constexpr size_t kMaxSessions = 1000;
  static constexpr size_t kSessionIdLength = 32;

  // Created on first use, never destroyed.
  static MagicSessionStore& instance();

  // A new id: kSessionIdLength letters 'a' to 'z' from the strong generator. False, `id`
  // untouched, when the generator fails: a guessable id would hand one user's session to another.
  [[nodiscard]] bool createSessionId(std::string& id);
  // Stores or replaces the entry of `id` (its save becomes the newest). Always true.
  bool saveSessionData(const std::string& id, boost::shared_ptr<const Values> values);
  // The saved values, empty when the id is unknown.
  boost::shared_ptr<const Values> getSessionData(const std::string& id) const;

  // Drops every session, for tests.
  void clear();
  size_t size() const;

 private:
  MagicSessionStore() = default;

  struct Entry {
    boost::shared_ptr<const Values> values;
    std::list<std::string>::iterator age;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
  std::list<std::string> saveOrder_;  // oldest save first
};

}  // namespace trelk
