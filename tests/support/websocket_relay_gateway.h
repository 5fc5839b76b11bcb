#pragma once
// A relay gateway for websocket relays, on our websocket server: each connection's first message
// is its relay handshake request, answered as the TCP test gateway answers it; later messages are
// echoed, passed to the other connection of the same gateway connection id, or dropped. The
// server listens on the port the test chose; tests connect over loopback only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include "comm/websocket/server/websocket_server_connection.h"
#include "comm/websocket/server/websocket_server_manager.h"
#include "support/ws_test_util.h"
#include "support/relay_gateway.h"

namespace trelk {
namespace test {

class WebsocketRelayGateway {
 public:
  typedef RelayGateway::Bytes Bytes;
  typedef RelayGateway::DataMode DataMode;

  // Uses the mode, flags and answer of the options. The port was free when the test chose it;
  // when something else took it meanwhile, a few other free ports are tried.
  WebsocketRelayGateway(RelayGateway::Options options, uint16_t port)
      : state_(std::make_shared<State>(options)), port_(port) {
    for (int attempt = 0; attempt < kStartAttempts && !started_; ++attempt) {
      if (attempt > 0) {
        server_->stop();
        server_->cleanup();
        port_ = freePort(true);
      }
      server_ = boost::make_shared<WebsocketServerManager>(port_);
      started_ = server_->start();
    }
    if (started_) accept(state_, server_);
  }
  ~WebsocketRelayGateway() {
    server_->stop();
    server_->cleanup();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->peers.clear();
  }
  WebsocketRelayGateway(const WebsocketRelayGateway&) = delete;
  WebsocketRelayGateway& operator=(const WebsocketRelayGateway&) = delete;

  bool started() const { return started_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<Bytes> requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
  }
  size_t dataPackets() const { return state_->dataPackets; }
  size_t accepted() const { return state_->accepted; }

 private:
  // Reads into a buffer larger than any relayed packet.
  static constexpr size_t kReadSize = 1u << 17;
  static constexpr int kStartAttempts = 5;

  struct Peer {
    boost::shared_ptr<WebsocketServerConnection> connection;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kReadSize);
    // Under the state's mutex.
    bool handshaken = false;
    Bytes gwConnId;
  };
  struct State {
    explicit State(const RelayGateway::Options& o) : options(o), answers(quiet(o)) {}
    // Only its answer builder is used: its TCP listener stays idle.
    static RelayGateway::Options quiet(RelayGateway::Options o) {
      o.answer = nullptr;
      o.mode = DataMode::Silent;
      return o;
    }
    RelayGateway::Options options;
    RelayGateway answers;
    mutable std::mutex mutex;
    std::vector<Bytes> requests;
    std::vector<std::shared_ptr<Peer>> peers;
    std::atomic<size_t> dataPackets{0};
    std::atomic<size_t> accepted{0};
  };

  static void accept(const std::shared_ptr<State>& state,
                     const boost::shared_ptr<WebsocketServerManager>& server) {
    std::weak_ptr<State> weak = state;
    boost::weak_ptr<WebsocketServerManager> weakServer = server;
    server->asyncAccept([weak, weakServer](const boost::system::error_code& ec,
                                           boost::shared_ptr<WebsocketServerConnection> c) {
      auto s = weak.lock();
      auto srv = weakServer.lock();
      if (ec || !c || !s || !srv) return;
      ++s->accepted;
      auto peer = std::make_shared<Peer>();
      peer->connection = c;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->peers.push_back(peer);
      }
      read(s, peer);
      accept(s, srv);
    });
  }

  static void read(const std::shared_ptr<State>& state, const std::shared_ptr<Peer>& peer) {
    std::weak_ptr<State> weak = state;
    peer->connection->asyncRecvPacket(
        peer->buffer.data(), peer->buffer.size(),
        [weak, peer](const boost::system::error_code& ec, size_t n) {
          auto s = weak.lock();
          if (ec || !s) return;
          handle(*s, *peer, Bytes(peer->buffer.begin(), peer->buffer.begin() + static_cast<long>(n)));
          read(s, peer);
        });
  }

  static void send(WebsocketServerConnection& connection, const Bytes& bytes) {
    connection.asyncSendPacket(bytes.data(), bytes.size(), [](const boost::system::error_code&) {});
  }

  static void handle(State& s, Peer& peer, const Bytes& message) {
    if (!peer.handshaken) {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.requests.push_back(message);
      }
      const Bytes answer = s.options.answer ? s.options.answer(message) : s.answers.buildAnswer(message);
      if (answer.empty()) return;
      {
        // Read by the other peers' reads under the same lock.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (message.size() >= 20) peer.gwConnId.assign(message.end() - 20, message.end());
        peer.handshaken = true;
      }
      send(*peer.connection, answer);
      return;
    }
    ++s.dataPackets;
    switch (s.options.mode) {
      case DataMode::Echo:
        send(*peer.connection, message);
        break;
      case DataMode::Pair: {
        std::vector<boost::shared_ptr<WebsocketServerConnection>> to;
        {
          std::lock_guard<std::mutex> lock(s.mutex);
          for (const auto& other : s.peers)
            if (other.get() != &peer && other->handshaken && other->gwConnId == peer.gwConnId)
              to.push_back(other->connection);
        }
        for (const auto& c : to) send(*c, message);
        break;
      }
      case DataMode::Silent:
        break;
    }
  }

  std::shared_ptr<State> state_;
  boost::shared_ptr<WebsocketServerManager> server_;
  uint16_t port_;
  bool started_ = false;
};

}  // namespace test
}  // namespace trelk
