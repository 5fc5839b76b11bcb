// Covers app/client/api/trelk_client_facade.cpp and trelk_client_facade_impl.cpp's shut-down
// against a session's driver refresher that holds the session inside its lookup of a cached
// connection, which owns a framing whose executor is made on the shared pool.
// Before the rigs: they name another Clock in the test namespace.
#include "support/memory_framing.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "app/client/api/api_session.h"
#include "app/client/api/trelk_client_facade_impl.h"
#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/session/trelk_session.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "facade_rig.h"
#include "support/driver_bundle.h"
#include "support/thread_registry.h"

namespace trelk::test {
namespace {

using ShutdownTest = FacadeTest;

// Rounds of one run; the soundness runs repeat the test (--gtest_repeat) under ASan and TSan.
constexpr int kRounds = 3;

// A gated connection of the device "h" that owns a framing on the shared pool: whoever lets go
// of it last ends the framing.
class FramingDeviceConnection : public FakeDeviceConnection {
 public:
  FramingDeviceConnection() : FakeDeviceConnection("", "", true), framing_(MemoryFraming::create("gated", true)) {
    (void)framing_->executor();
  }

 private:
  const std::shared_ptr<MemoryFraming> framing_;
};

TEST_F(ShutdownTest, ARefresherHeldInsideItsLookupWithTheSessionIsJoinedBeforeThePoolGoes) {
  inNamespace([this] {
    // No server for "h": the default bundle stands in, so the first call caches a driver.
    const boost::filesystem::path bundles = temp / "bundles";
    boost::filesystem::create_directories(bundles);
    makeDriverBundle(temp / "work", (bundles / "default_html_dd.zip").string(), {"get_name"});
    const std::map<std::string, std::string> keys = {{"skinBundleDirOverride", bundles.string()}};
    size_t threads = 0;
    for (int round = 0; round <= kRounds; ++round) {
      SCOPED_TRACE(round);
      startEngine(keys);
      const TrelkClientFacade::Handle handle = openClient();
      std::shared_ptr<ApiSession> api = Singleton<TrelkClientFacadeImpl>::accessInstance(false)->session(handle);
      ASSERT_TRUE(api);
      auto& session = dynamic_cast<TrelkSession&>(api->session());
      const std::weak_ptr<TrelkSession> weak = session.weak_from_this();
      std::weak_ptr<FakeDeviceConnection> gate;
      {
        auto connection = std::make_shared<FramingDeviceConnection>();
        gate = connection;
        session.utrelkConnectionManager()->addConnection("h", connection);
      }
      int error = 0;
      std::string message;
      ASSERT_TRUE(session.htmlDDManager()->getHtmlDeviceDriver("trelk://h/get_name", error, message))
          << error << " " << message;
      // The refresher checks the new driver and waits at the gate, holding the session.
      ASSERT_TRUE(gate.lock()->waitEntered());
      api.reset();

      auto shutdown = std::async(std::launch::async, [] { return TrelkClientFacade::shutdown(); });
      // Past the logout, which closes the cached connection; a shut-down that does not wait for
      // the refresher returns meanwhile.
      ASSERT_TRUE(waitUntil(
          [&] {
            const auto held = gate.lock();
            return (held && held->closes() > 0) ||
                   shutdown.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
          },
          10000));
      if (const auto held = gate.lock()) held->open();
      ASSERT_EQ(std::future_status::ready, shutdown.wait_for(std::chrono::seconds(20)));
      EXPECT_EQ(TRELK_OK, shutdown.get());
      // Every session, and the framing its connection owned, ended within the shut-down.
      EXPECT_TRUE(weak.expired());
      EXPECT_TRUE(gate.expired());
      LogHandle::start();
      // The first round starts the process-wide threads that outlive a shut-down.
      if (round == 0) threads = processThreadCount();
      EXPECT_TRUE(waitUntil([&] { return processThreadCount() == threads; }, 5000))
          << processThreadCount() << " threads, " << threads << " after the first round";
    }
  });
}

}  // namespace
}  // namespace trelk::test
