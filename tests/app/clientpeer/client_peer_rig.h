#pragma once
// A client peer for tests: a factory whose remote attempt is a scripted actor and whose LAN
// search is the discovery stub, a fixture that starts and stops the peer, and a connect run on
// a thread of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/client_peer_facade_messages.h"
#include "app/clientpeer/client_peer_messages.h"
#include "app/clientpeer/client_peer_root_automata.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/local_connection/local_device.h"
#include "comm/packet/payload_crypto.h"
#include "framework/automata_list.h"
#include "framework/timer_channel.h"
#include "support/configuration_access.h"
#include "support/thread_registry.h"

namespace trelk::test {

// What the remote attempt of every connect does.
struct RemoteScript {
  // Reports this long after its start (0: at once, else on the timer channel); none: it stays
  // pending.
  std::optional<int> delayMs;
  int status = 0;
  // Fills the fields of a report beyond its status.
  std::function<void(CpRemoteConnectEnded&)> fill;
};

// What the remote attempts saw, shared by the factory and its actors.
struct RemoteRecords {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RemoteConnectStart> starts;
  std::set<uint32_t> aborted;

  bool waitForStarts(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return starts.size() >= n; });
  }
  bool waitForAbort(uint32_t id, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return aborted.count(id) > 0; });
  }
  bool isAborted(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    return aborted.count(id) > 0;
  }
  RemoteConnectStart start(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return starts.at(i);
  }
};

// The remote connect actor ('c', id, 0) as a script: one report after a delay, unless aborted.
class ScriptedRemote : public Automata {
 public:
  class ReportNow : public Message {
   public:
    explicit ReportNow(const AutomataId& to) : Message(to, AutomataId()) {}
  };

  ScriptedRemote(ClientPeer& peer, uint32_t connectId, RemoteScript script, std::shared_ptr<RemoteRecords> records)
      : Automata(&peer, AutomataId(clientpeer_actor::REMOTE_CONNECT, connectId, 0)),
        peer_(peer),
        connectId_(connectId),
        script_(std::move(script)),
        records_(std::move(records)) {}

  void start() {
    // At once, never on the timer channel, whose clock may be the test's.
    if (script_.delayMs == 0) {
      report();
    } else if (script_.delayMs) {
      (void)peer_.getTimerChannel()->registerTimedMessage(*script_.delayMs,
                                                         boost::make_shared<ReportNow>(getAutomataId()));
    }
  }

  void event(const boost::shared_ptr<Message>& message) override {
    if (boost::dynamic_pointer_cast<CpAbortConnect>(message)) {
      aborted_ = true;
      {
        std::lock_guard<std::mutex> lock(records_->mutex);
        records_->aborted.insert(connectId_);
      }
      records_->changed.notify_all();
    } else if (boost::dynamic_pointer_cast<ReportNow>(message) && !aborted_) {
      report();
    }
  }

  void report() {
    auto ended = CpRemoteConnectEnded::create(AutomataId(clientpeer_actor::CONNECT_BASE, connectId_, 0));
    ended->status = script_.status;
    if (script_.fill) script_.fill(*ended);
    peer_.getAutomataList()->sendMessage(ended);
  }

 private:
  ClientPeer& peer_;
  const uint32_t connectId_;
  const RemoteScript script_;
  const std::shared_ptr<RemoteRecords> records_;
  bool aborted_ = false;
};

class TestClientPeerFactory : public ClientPeerFactory {
 public:
  bool startRemoteConnect(ClientPeer& peer, const RemoteConnectStart& start) override {
    RemoteScript script;
    {
      std::lock_guard<std::mutex> lock(records->mutex);
      records->starts.push_back(start);
      script = script_;
    }
    records->changed.notify_all();
    if (refuseRemote) return false;
    auto actor = boost::make_shared<ScriptedRemote>(peer, start.connectId, script, records);
    if (!peer.addAutomata(actor)) return false;
    actor->start();
    return true;
  }
  LocalDiscoverySearch::starter_t discoveryStarter() override {
    return standardDiscovery ? makeStandardClientPeerFactory()->discoveryStarter() : discovery.starter();
  }

  void script(RemoteScript s) {
    std::lock_guard<std::mutex> lock(records->mutex);
    script_ = std::move(s);
  }

  std::shared_ptr<RemoteRecords> records = std::make_shared<RemoteRecords>();
  DiscoveryStub discovery;
  std::atomic<bool> refuseRemote{false};
  // The engine's LAN discovery in place of the stub.
  std::atomic<bool> standardDiscovery{false};

 private:
  RemoteScript script_;
};

// One connectTo on a thread of its own.
class AsyncConnect {
 public:
  typedef ConnectionData::connect_t connect_t;

  AsyncConnect(boost::shared_ptr<ClientPeer> peer, std::string device, PeerCapability::p2pEncryption_t wish = 0)
      : data(std::make_shared<uint32_t>(0)) {
    thread_ = std::thread([this, peer, device, wish] {
      const connect_t r = data.connectTo(peer, device, wish);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = r;
        at_ = std::chrono::steady_clock::now();
      }
      changed_.notify_all();
    });
  }
  ~AsyncConnect() { join(); }
  AsyncConnect(const AsyncConnect&) = delete;
  AsyncConnect& operator=(const AsyncConnect&) = delete;

  bool wait(int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return result_.has_value(); });
  }
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_.has_value();
  }
  // After wait(): the thread has ended, so data may be read.
  connect_t result() {
    join();
    return *result_;
  }
  std::chrono::steady_clock::time_point at() {
    join();
    return at_;
  }
  // The connect id, once the root has written it.
  uint32_t connectId() const { return *data.tsiHolder; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  ClientPeerConnectData data;

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<connect_t> result_;
  std::chrono::steady_clock::time_point at_;
};

// A device that speaks both local ways and, once keyed, answers each data packet with its data
// reversed under the request's sequence number.
struct LanDevice {
  TestDevice device;
  PskResponder psk;

  LanDevice() {
    device.setResponder([this](const Received& r, size_t) {
      const auto p = r.packet();
      Bytes answer;
      if (p->type() == LCPacketUtil::U_CONNECT) {
        answer = notifyAnswer(LCPacketUtil::U_CONNECT, Header::FLAG_RESPONSE, p->tsi(), 1, Bytes{0, 0, 1, 2},
                              deviceCapability());
      } else if (p->type() == LCPacketUtil::U_CONNECT_PSK) {
        answer = psk.answerConnect(r);
      } else if (p->type() == LCPacketUtil::U_VERIFY_PSK) {
        answer = psk.answerVerify(r);
      } else if (p->type() == Header::DATA) {
        answer = answerData(r);
      }
      return answer.empty() ? std::vector<Bytes>() : std::vector<Bytes>{answer};
    });
  }

  Bytes answerData(const Received& r) {
    const auto keys = psk.dataContext();
    if (!keys) return Bytes();
    std::shared_ptr<Packet> in = r.packet();
    const auto helper = CryptoHelper::createHelper(keys, in->tsi(), 2);
    if (!helper->decryptOne(in)) return Bytes();
    const auto crypto = in->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    if (!crypto || !crypto->getData()) return Bytes();
    Bytes reply(crypto->getData()->rbegin(), crypto->getData()->rend());
    std::vector<std::shared_ptr<Payload>> extra;
    const uint16_t seq = in->sequence();
    uint16_t used = 0;
    const auto out = helper->encryptPacket(reply.data(), reply.size(), in->tag(), extra, &seq, 0, used);
    if (!out || !out->getOBuffer()) return Bytes();
    return Bytes(out->getOBuffer()->start(), out->getOBuffer()->end());
  }
};

// Settings for connects that end in test time.
inline ClientPeerSettings testSettings(int maxConnectTimeMs = 20000) {
  ClientPeerSettings s;
  s.workers = 2;
  s.webPort = 0;
  s.maxConnectTimeMs = maxConnectTimeMs;
  return s;
}

class ClientPeerFixture : public ::testing::Test {
 protected:
  // An aborted search reports nothing of its own: the stub is shared by every connect, so its
  // report could reach another connect's attempt.
  ClientPeerFixture() { factory->discovery.completeOnAbort(false); }
  ~ClientPeerFixture() override { stopPeer(); }

  // With a certificate, the peer speaks for it (set before initialisation, as the session does).
  void startPeer(ClientPeerSettings settings = testSettings(), std::shared_ptr<trelk::Clock> clock = nullptr,
                 int webPort = 0, std::shared_ptr<Certificate> certificate = nullptr) {
    peer = ClientPeer::create("clientpeer-test", nullptr, nullptr, webPort, settings, factory, std::move(clock));
    if (certificate) {
      ASSERT_TRUE(peer->setCertificate(certificate));
    }
    int err = 0;
    ASSERT_TRUE(peer->initialise(err)) << err;
    ASSERT_TRUE(peer->run());
  }
  void stopPeer() {
    if (!peer) return;
    peer->stop(false);
    peer->waitUntilStopped();
    peer.reset();
    // Lets go of the last search's callback, which the stub holds while it is not finished.
    factory->discovery.finish(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer());
  }
  // The connect's id, once its remote attempt was asked for.
  uint32_t idOf(size_t index) {
    EXPECT_TRUE(factory->records->waitForStarts(index + 1));
    return factory->records->start(index).connectId;
  }
  void sendLocal(uint32_t connectId, LocalConnectionResult result) {
    peer->getAutomataList()->sendMessage(
        CpLocalConnectEnded::create(AutomataId(clientpeer_actor::CONNECT_BASE, connectId, 0), std::move(result)));
  }

  ScopedConfigurationLocated located;
  std::shared_ptr<TestClientPeerFactory> factory = std::make_shared<TestClientPeerFactory>();
  boost::shared_ptr<ClientPeer> peer;
};

}  // namespace trelk::test
