#pragma once
// The statistics actor ('d', 1, 0) of an application: it turns each StatisticsReportMessage into
// a STATS packet and sends it to the device's basestation, which answers under the device name
// at the first port of `controllerUDPPorts`, through the application's network channel. The
// name is resolved on the actor's own one-worker pool "StatisticsAutomataClient", so that no
// actor worker waits for a lookup; the first IPv4 address is taken.
//
// A report that cannot go out (no IPv4 address, no network channel, no port, a stopped
// application) is dropped with a debug line; the actor goes on. Persistent: never collected.
#include <atomic>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/application.h"
#include "framework/automata.h"
#include "util/trelk_io_service.h"

namespace trelk {

class StatisticsAutomataClient : public Automata {
 public:
  static constexpr const char* IO_SERVICE_NAME = "StatisticsAutomataClient";
  static AutomataId automataId() { return AutomataId('d', 1, 0); }

  // The actor of `application` (not owned; it owns the actor once it is added), not yet added.
  static boost::shared_ptr<StatisticsAutomataClient> create(Application* application);

  struct Token {
   private:
    friend class StatisticsAutomataClient;
    Token() {}
  };
  // Through create only.
  StatisticsAutomataClient(Token, Application* application);
  ~StatisticsAutomataClient() override;

  void event(const boost::shared_ptr<Message>& message) override;
  // Drops what is not sent yet and waits for the pool's workers: nothing is sent after it.
  void close() override;
  std::string toString() const override;

 private:
  // The pool outlives the tasks it runs; tasks hold the flag, never the actor.
  const std::shared_ptr<TrelkIoService> pool_;
  const std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace trelk
