// Covers app/client/api/trelk_client_facade.cpp, trelk_client_facade_impl.cpp and api_session.cpp:
// session handles, and calls on one session while another one waits in a connect to a silent
// basestation, through to a shut-down that ends that connect.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "facade_rig.h"
#include "support/peers/loopback_basestation.h"
#include "util/trelk_events.h"

namespace trelk::test {
namespace {

using SessionTest = FacadeTest;

// The interface declares get_name.json and not nothing.json, and the tests lean on both: a call of
// the first goes on to connect, a call of the second comes back with an error document and needs
// no device.
const char* const kInterface =
    "<utrelk_queries><query id=\"5\" name=\"get_name.json\"><request/>"
    "<response><parameter name=\"name\" type=\"raw\"/></response></query></utrelk_queries>";
const std::string kGetName = std::string("trelk://") + kDevice + "/get_name.json?";

TEST_F(SessionTest, HandlesOfOpenSessionsOnly) {
  inNamespace([this] {
    startEngine();
    // A marker value: the failed open must leave the out-parameter as it was and report its reason
    // through event alone, so 77 is expected again below.
    TrelkClientFacade::Handle handle = 77;
    int event = 0;
    EXPECT_EQ(TRELK_FAILED,
              TrelkClientFacade::openSession("nobody@example.test", "", event, handle));
    EXPECT_EQ(Event::CERT_ID_NOT_FOUND, event);
    EXPECT_EQ(77u, handle);

    const TrelkClientFacade::Handle a = openClient();
    const TrelkClientFacade::Handle b = openClient();
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
    EXPECT_NE(a, b);
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::closeSession(a));
    // The first close took the handle out, so the same number is refused straight after it: a
    // handle is good for one close.
    EXPECT_EQ(TRELK_INVALID_HANDLE, TrelkClientFacade::closeSession(a));
    std::string text;
    std::string mime;
    // None of the four names an open session: one already closed, the number after b, zero, and
    // the largest value the type holds.
    for (const TrelkClientFacade::Handle madeUp :
         {a, b + 1, TrelkClientFacade::Handle(0), ~TrelkClientFacade::Handle(0)}) {
      SCOPED_TRACE(madeUp);
      EXPECT_EQ(TRELK_INVALID_HANDLE, TrelkClientFacade::closeSession(madeUp));
      EXPECT_EQ(TRELK_INVALID_HANDLE, TrelkClientFacade::rpcInvoke(madeUp, kGetName, text));
      EXPECT_EQ(TRELK_INVALID_HANDLE,
                TrelkClientFacade::rpcSetDefaultInterface(madeUp, kInterface, text));
      EXPECT_EQ(TRELK_INVALID_HANDLE,
                TrelkClientFacade::rpcSetInterface(madeUp, kDevice, kInterface, text));
      EXPECT_EQ(TRELK_INVALID_HANDLE, TrelkClientFacade::fetchUrl(madeUp, "trelk://self/about", "",
                                                                  "", false, text, mime));
    }
    // The other session is untouched.
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::rpcSetDefaultInterface(b, kInterface, text)) << text;
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::closeSession(b));
  });
}

// A's call blocks on a thread of its own, so this thread can time calls on B and then run the
// shut-down underneath the waiting connect. The time limits tell the cases apart: if B queued
// behind A, or the shut-down waited for A to give up, each would take many seconds.
TEST_F(SessionTest, AConnectWaitingOnASilentBasestationBlocksNeitherOtherSessionsNorShutdown) {
  inNamespace([this] {
    // The connect would wait out the caller's 30 s: the handshake never gives up before.
    startEngine({{"maxRetransSP", "1000"}, {"timeoutCP", "500"}, {"maxConnectTimeCP", "60000"}});
    LoopbackBasestation::Options options = basestation();
    options.udp = {{udpAt("127.0.0.1", kPortA), false}};
    options.websocketPort = 0;
    LoopbackBasestation silent(options);
    ASSERT_TRUE(silent.start());

    const TrelkClientFacade::Handle a = openClient();
    const TrelkClientFacade::Handle b = openClient();
    std::string message;
    // Each session has its own default interface, so both are set. A's has to be there before its
    // call, or the call would not get as far as the connect.
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::rpcSetDefaultInterface(a, kInterface, message))
        << message;
    ASSERT_EQ(TRELK_OK, TrelkClientFacade::rpcSetDefaultInterface(b, kInterface, message))
        << message;

    // Declared before the future on purpose: the task writes both by reference, and a future from
    // std::async waits for its task when it is destroyed. Locals go in reverse order, so the two
    // outlive the task even if an assertion leaves the test early.
    std::string aJson;
    std::atomic<bool> aDone{false};
    // Without std::launch::async the task could be deferred until get(), and no connect would be
    // waiting during the rounds on B.
    std::future<int> aStatus = std::async(std::launch::async, [&] {
      const int status = TrelkClientFacade::rpcInvoke(a, kGetName, aJson);
      aDone = true;
      return status;
    });
    // A retransmission of the handshake request: A's connect is still waiting.
    ASSERT_TRUE(silent.waitFor(
        [](const auto& received, const auto&) { return received.size() >= 2; }, 10000));

    for (int round = 0; round < 3; ++round) {
      std::string bJson;
      const auto begun = std::chrono::steady_clock::now();
      EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE,
                TrelkClientFacade::rpcInvoke(
                    b, std::string("trelk://") + kDevice + "/nothing.json?", bJson));
      EXPECT_LT(msBetween(begun, std::chrono::steady_clock::now()), 100);
      EXPECT_NE(std::string::npos, bJson.find("2000027")) << bJson;
    }
    // If A had ended by now, the rounds above would not have shown that B is independent of a
    // waiting connect.
    EXPECT_FALSE(aDone);

    // Calls made while the shut-down runs are answered at once: before it began, or refused.
    std::atomic<bool> shutDown{false};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    // Only the caller thread writes this, so the separate load and store in its loop cannot lose a
    // maximum.
    std::atomic<long> slowest{0};
    std::thread caller([&] {
      while (!shutDown) {
        std::string json;
        const auto at = std::chrono::steady_clock::now();
        const int status = TrelkClientFacade::rpcInvoke(
            b, std::string("trelk://") + kDevice + "/nothing.json?", json);
        slowest = std::max(slowest.load(), msBetween(at, std::chrono::steady_clock::now()));
        if (status == TRELK_NOT_INITIALIZED) {
          ++refused;
        } else if (status != TRELK_FAILED_WITH_JSON_MESSAGE) {
          ++other;
        }
      }
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::shutdown());
    // Far less than the 30 s the connect could go on waiting, so the shut-down must have ended it
    // and not sat it out.
    EXPECT_LT(msBetween(begun, std::chrono::steady_clock::now()), 5000);
    // Set only after the shut-down returned, so the caller's loop spans all of it. The join then
    // makes the counters final before they are read.
    shutDown = true;
    caller.join();
    EXPECT_GT(refused, 0);
    EXPECT_EQ(0, other);
    EXPECT_LT(slowest, 1000);
    // A's call ended before the shut-down took the call lock.
    ASSERT_EQ(std::future_status::ready, aStatus.wait_for(std::chrono::seconds(0)));
    // A was inside its call before the shut-down began, so it gets the JSON of a failed call and
    // not the refusal that later callers get.
    EXPECT_EQ(TRELK_FAILED_WITH_JSON_MESSAGE, aStatus.get());
    EXPECT_NE(std::string::npos, aJson.find("\"event\"")) << aJson;
    LogHandle::start();
    std::string late;
    EXPECT_EQ(TRELK_NOT_INITIALIZED, TrelkClientFacade::rpcInvoke(b, kGetName, late));
    silent.stop();
  });
}

// Each thread loops until it is answered TRELK_NOT_INITIALIZED, its only way out, so the joins end
// only if the shut-down makes calls be refused. Thread 0 opens and closes sessions, thread 1
// replaces an interface, and threads 2 and 3 invoke on the shared session.
TEST_F(SessionTest, CallsOfManyThreadsRacingAShutdownEndCleanly) {
  inNamespace([this] {
    startEngine();
    const TrelkClientFacade::Handle shared = openClient();
    std::atomic<int> calls{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (;;) {
          std::string text;
          int status = TRELK_OK;
          if (t == 0) {
            // Sessions come and go on this thread.
            TrelkClientFacade::Handle own = 0;
            int event = 0;
            status = TrelkClientFacade::openSession(kClient, "", event, own);
            // The shut-down may fall between the open and the close. The close's status then
            // replaces the open's and ends the thread like any other refusal.
            if (status == TRELK_OK) status = TrelkClientFacade::closeSession(own);
          } else if (t == 1) {
            status = TrelkClientFacade::rpcSetInterface(shared, kDevice, kInterface, text);
          } else {
            status = TrelkClientFacade::rpcInvoke(
                shared, std::string("trelk://") + kDevice + "/nothing.json?", text);
            if (status == TRELK_FAILED_WITH_JSON_MESSAGE) status = TRELK_OK;
          }
          // Tested before the counters, so a refusal counts neither as a call nor as unexpected.
          if (status == TRELK_NOT_INITIALIZED) return;
          if (status != TRELK_OK) ++unexpected;
          ++calls;
        }
      });
    }
    // The 40 calls are the sum over all threads; they make sure the loops are under way when the
    // shut-down starts. A failure here must not leave the test, because destroying a joinable
    // std::thread terminates the process.
    EXPECT_TRUE(waitUntil([&] { return calls >= 40; }, 20000));
    EXPECT_EQ(TRELK_OK, TrelkClientFacade::shutdown());
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, unexpected);
    LogHandle::start();
  });
}

}  // namespace
}  // namespace trelk::test
