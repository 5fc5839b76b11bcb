#pragma once
// The client API's device calls by URL: any scheme, the device host as host, the query name as
// path ("/get_name.json" calls the query named "get_name.json"), the request parameters as query
// string; answered with the call's JSON text. Interfaces (query maps) are kept per host, with a
// default for hosts without one. Calls may run in parallel on their callers' threads; setting an
// interface and the lookup of a call are serialised by the manager's mutex, the maps themselves
// are immutable and shared.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/client/impl/utrelk/query_model.h"
#include "util/clock.h"

namespace trelk {

class SessionInterface;

class RpcManager {
 public:
  explicit RpcManager(std::shared_ptr<SessionInterface> session);
  // The calls' readiness and abort waits run on `time`.
  RpcManager(std::shared_ptr<SessionInterface> session, std::shared_ptr<Clock> time);

  // False with `message` set when the XML does not read; the earlier interface then stays.
  [[nodiscard]] bool setDefaultInterface(const std::string& xml, std::string& message);
  [[nodiscard]] bool setInterfaceForHost(const std::string& host, const std::string& xml, std::string& message);
  // The host's interface, else the default one, else null.
  QueryMapPtr findInterface(const std::string& host);
  // The definition's queries, or null with `message` set.
  static QueryMapPtr parse(const std::string& xml, std::string& message);

  // True with the call's JSON text in `json` ('<', '>' and '&' in its strings escaped as \u003c,
  // \u003e, \u0026); false with `error` (never 0) and `message`.
  [[nodiscard]] bool invoke(const std::string& url, std::string& json, int& error, std::string& message);

 private:
  const std::shared_ptr<SessionInterface> session_;
  const std::shared_ptr<Clock> time_;
  std::mutex mutex_;
  std::map<std::string, QueryMapPtr> interfaces_;
  QueryMapPtr defaultInterface_;
};

}  // namespace trelk
