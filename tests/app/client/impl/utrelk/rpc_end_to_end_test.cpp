// Covers app/client/impl/utrelk/rpc_invoker.cpp and utrelk_gsp_connection.cpp from end to end:
// RPC calls of a logged-in test session through its client peer, the loopback basestation and
// the loopback device with its request table, inside the remote connect tests' network
// namespace with stund for the rendezvous.
#include "app/client/impl/utrelk/rpc_manager.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/clientpeer/remote_connect_rig.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/peers/loopback_device.h"
#include "support/raw_reply.h"
#include "support/run_program.h"
#include "support/test_session_client_peer.h"
#include "util/trelk_error.h"
#include "util/trelk_events.h"

namespace trelk::test {
namespace {

// Calls RpcManager::invoke from a logged-in session and checks the JSON or error it returns
// against what the loopback device saw. withDevice starts device, basestation and session in that
// order, runs the test's body and takes everything down again. A body scripts the device's answer
// to query 5, makes a call, and then reads the device's request and handshake counts. Connections
// live in a cache that outlasts single calls, so the handshake count tells reuse from a new
// connection.
const char* const kInterface =
    "<utrelk_queries><query id=\"5\" name=\"get_name.json\"><request/>"
    "<response><parameter name=\"name\" type=\"raw\"/></response></query></utrelk_queries>";
// The path must equal the query's name in the interface, including .json. Nothing follows the
// question mark because the request has no parameters.
const std::string kUrl = std::string("trelk://") + kDevice + "/get_name.json?";

LoopbackDevice::Answer reply(const LoopbackDevice::Bytes& bytes) {
  return LoopbackDevice::Answer{LoopbackDevice::Answer::REPLY, bytes};
}

class RpcEndToEndTest : public RemoteConnectFixture {
 protected:
  RpcEndToEndTest() { Log::enableString("default.trace", __FILE__, __LINE__); }
  // Also cleans up after a failed assertion in the setup of withDevice, which returns before the
  // teardown there. The manager goes before the session it was made from, and the reset keeps
  // changed settings from reaching the next test.
  ~RpcEndToEndTest() override {
    rpc.reset();
    session.reset();
    ConfigurationAccess::resetToDefaults();
  }

  struct Call {
    bool ok = false;
    std::string json;
    int error = 0;
    std::string message;
    long ms = 0;
  };
  Call call(const std::string& url = kUrl) {
    Call c;
    const auto begun = std::chrono::steady_clock::now();
    c.ok = rpc->invoke(url, c.json, c.error, c.message);
    c.ms = msBetween(begun, std::chrono::steady_clock::now());
    return c;
  }

  // The body with the device behind its basestation and a logged-in session whose RPC manager
  // has the interface as default.
  template <typename Body>
  void withDevice(Body body) {
    withStund([this, body] {
      basestationRoadOnly();
      LoopbackDevice::Options deviceOptions;
      deviceOptions.reconnect = true;
      LoopbackDevice device(deviceOptions);
      ASSERT_TRUE(device.start());
      LoopbackBasestation bs(basestationFor(device));
      ASSERT_TRUE(bs.start());
      session = std::make_shared<TestSession>();
      ClientPeerProfile profile;
      profile.certificate = remoteCerts().client();
      profile.roots = {remoteCerts().root()};
      profile.settings = testSettings();
      profile.factory = factory;
      // Hooks and connection cache are put in place before login, so the session has both from the
      // start.
      session->setClientPeerHooks(clientPeerHooks(profile));
      session->setUTrelkConnectionManager(cache);
      int event = 0;
      ASSERT_TRUE(session->login("client@example.test", "", event, false, nullptr, 0)) << event;
      rpc = std::make_unique<RpcManager>(session);
      std::string message;
      ASSERT_TRUE(rpc->setDefaultInterface(kInterface, message)) << message;
      // A failed ASSERT inside the body returns only from the body, so the teardown below still
      // runs.
      body(device, bs);
      rpc.reset();
      cache->clear();
      session->logout();
      // Lets go of the last LAN search's callback, which the stub holds while it is not finished.
      factory->discovery.finish(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer());
      bs.stop();
      device.stop();
    });
  }

  // Declared first and so destroyed last, which keeps the capture alive while the cache, session
  // and manager go away.
  ScopedCaptureLog log;
  // Held by the fixture as well as given to the session, so that tests can look up a connection
  // and withDevice can clear it.
  std::shared_ptr<UTrelkConnectionManager> cache = std::make_shared<UTrelkConnectionManager>();
  std::shared_ptr<TestSession> session;
  std::unique_ptr<RpcManager> rpc;
};

TEST_F(RpcEndToEndTest, CallsReachTheDeviceAndReuseTheConnection) {
  withDevice([this](LoopbackDevice& device, LoopbackBasestation&) {
    device.answer(5, reply(rawReply("Lamp \"hall\"")));
    const Call first = call();
    ASSERT_TRUE(first.ok) << first.error << " " << first.message;
    ASSERT_EQ(1u, device.requests().size());
    // The whole request is the query id 5 as four big-endian bytes, since there are no parameters
    // to follow.
    EXPECT_EQ((LoopbackDevice::Bytes{0, 0, 0, 5}), device.requests()[0].bytes);
    // python3's struct module packs the query id the same way.
    std::string packed;
    ASSERT_EQ(0, runProgram({"python3", "-c", "import struct,sys; sys.stdout.buffer.write(struct.pack('>I', 5))"}, "",
                            packed));
    const LoopbackDevice::Bytes sent = device.requests()[0].bytes;
    EXPECT_EQ(std::string(sent.begin(), sent.end()), packed);
    Json::Value expected;
    // An explicit empty object, because a default Json::Value would print as null instead of {}.
    expected["request"] = Json::Value(Json::objectValue);
    expected["response"]["name"] = "Lamp \"hall\"";
    std::ostringstream printed;
    printed << expected;
    EXPECT_EQ(printed.str(), first.json);
    // python3's json module reads the same value.
    std::string canonical;
    ASSERT_EQ(0, runProgram({"python3", "-c",
                             "import json,sys; print(json.dumps(json.loads(sys.stdin.read()), sort_keys=True))"},
                            first.json, canonical));
    // Sorted keys make the text independent of member order, and the final newline comes from
    // python's print.
    EXPECT_EQ("{\"request\": {}, \"response\": {\"name\": \"Lamp \\\"hall\\\"\"}}\n", canonical);

    const Call second = call();
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(log->waitFor(std::string("Re-using cached micro connection to ") + kDevice));
    // Two calls with a single handshake prove that the second used the cached connection.
    EXPECT_EQ(1u, device.handshakes());
    EXPECT_EQ(2u, device.requests().size());

    // A device exception keeps the connection.
    device.answer(5, LoopbackDevice::Answer{LoopbackDevice::Answer::EXCEPTION, {0, 0, 0, 4}});
    const Call exception = call();
    EXPECT_FALSE(exception.ok);
    // The four bytes 0, 0, 0, 4 are the exception code 4, which comes back as a name in the
    // message.
    EXPECT_EQ(Event::UTRELK_APPLICATION_EXCEPTION, exception.error);
    EXPECT_EQ("TP_E_NO_ACCESS", exception.message);
    // So does a reply shorter than the response model.
    device.answer(5, reply({0, 9, 'a'}));
    // The reply announces a name of 9 bytes but holds one, so decoding fails. The transport itself
    // worked, which is why the handshake count below is still 1.
    const Call shortReply = call();
    EXPECT_FALSE(shortReply.ok);
    EXPECT_EQ(Event::QUERY_RESPONSE_DECODE_FAILURE, shortReply.error);
    device.answer(5, reply(rawReply("again")));
    EXPECT_TRUE(call().ok);
    EXPECT_EQ(1u, device.handshakes());

    // An exception too short to carry a code is no device exception: the connection goes.
    setKey(configkey::timeoutRemoteMicroComplete, "1000");
    // Two bytes cannot hold the four-byte code, so the call ends as a transmission problem rather
    // than an application exception. The cache then has no connection for the device, and the next
    // call makes the second handshake.
    device.answer(5, LoopbackDevice::Answer{LoopbackDevice::Answer::EXCEPTION, {0, 4}});
    const Call broken = call();
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(Event::DATA_TRANSMISSION_PROBLEM, broken.error);
    EXPECT_EQ(nullptr, cache->getConnection(kDevice));
    device.answer(5, reply(rawReply("anew")));
    const Call anew = call();
    EXPECT_TRUE(anew.ok) << anew.error;
    EXPECT_EQ(2u, device.handshakes());
  });
}

TEST_F(RpcEndToEndTest, ASilentDeviceGetsFiveCopiesAndTheNextCallConnectsAnew) {
  withDevice([this](LoopbackDevice& device, LoopbackBasestation&) {
    device.answer(5, reply(rawReply("x")));
    ASSERT_TRUE(call().ok);
    device.answer(5, LoopbackDevice::Answer{LoopbackDevice::Answer::SILENCE, {}});
    const Call silent = call();
    EXPECT_FALSE(silent.ok);
    EXPECT_EQ(Event::DATA_TRANSMISSION_PROBLEM, silent.error);
    // Copies go out at about 0, 1, 2, 3 and 4 seconds, and the call gives up one interval after
    // the last, at 5.
    EXPECT_NEAR(5000, silent.ms, 300);
    const std::vector<LoopbackDevice::Request> requests = device.requests();
    // One request from the first, answered call plus five copies of the silent one.
    ASSERT_EQ(6u, requests.size());
    // Starts at 2 because entry 0 belongs to the answered call and entry 1 is the first copy, the
    // one the others are compared with. An equal sequence number shows that these are repeats of
    // one request, not new requests.
    for (size_t i = 2; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(1000, msBetween(requests[i - 1].at, requests[i].at), 300);
      EXPECT_EQ(requests[1].sequence, requests[i].sequence);
      EXPECT_EQ(requests[1].bytes, requests[i].bytes);
    }
    EXPECT_TRUE(log->waitFor("Communication with device failed, removing connection from cache - ec=2000058"));
    device.answer(5, reply(rawReply("y")));
    EXPECT_TRUE(call().ok);
    // The first handshake served the answered and the silent call; the second follows from the
    // removal from the cache.
    EXPECT_EQ(2u, device.handshakes());
  });
}

TEST_F(RpcEndToEndTest, LookupFailuresSendNothing) {
  withDevice([this](LoopbackDevice& device, LoopbackBasestation& bs) {
    // The name lacks .json and so matches no query; the message carries the name that was looked
    // up.
    const Call unknown = call(std::string("trelk://") + kDevice + "/get_name");
    EXPECT_EQ(Event::QUERY_MODEL_NO_SUCH_REQUEST, unknown.error);
    EXPECT_EQ("get_name", unknown.message);
    // A second manager on the same session has no interface of its own, which shows that the
    // default interface belongs to the manager and not to the session.
    RpcManager bare(session);
    std::string json;
    int error = 0;
    std::string message;
    EXPECT_FALSE(bare.invoke(kUrl, json, error, message));
    EXPECT_EQ(Event::RPC_INTERFACE_NOT_SET, error);
    EXPECT_EQ(kDevice, message);
    // Checked after both failures: the lookup comes before any connecting, so neither the
    // basestation nor the device hears of these calls.
    EXPECT_TRUE(bs.received().empty());
    EXPECT_EQ(0u, device.handshakes());
  });
}

}  // namespace
}  // namespace trelk::test
