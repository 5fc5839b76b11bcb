#include "support/peers/loopback_basestation.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/handshake/handshake_proof.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_verify.h"
#include "comm/packet/payload_version.h"
#include "comm/websocket/server/websocket_server_connection.h"
#include "comm/websocket/server/websocket_server_manager.h"
#include "crypto/certificate_root_store.h"
#include "crypto/keyed_hash.h"
#include "util/buffer.h"
#include "util/trelkendpoint.h"

namespace trelk {
namespace test {

namespace {

constexpr size_t kReceiveSize = 65536;

LoopbackBasestation::Bytes bytesOf(const std::shared_ptr<Packet>& packet) {
  if (!packet) return {};
  const std::shared_ptr<OBufferOwner> out = packet->getEncodedBuffer();
  return out ? LoopbackBasestation::Bytes(out->start(), out->start() + out->size()) : LoopbackBasestation::Bytes();
}

std::shared_ptr<PayloadCapability> capabilityPayload(const PeerCapability& capability) {
  auto payload = std::make_shared<PayloadCapability>();
  payload->setCapability(capability);
  return payload;
}

// The first answer as the responder built it, with the chosen CAPABILITY payload in place of
// its own (none: without one). The answer carries no proof, so nothing else changes.
std::shared_ptr<Packet> restated(const Packet& built, const std::shared_ptr<Packet>& request, uint32_t serverPart,
                                 const boost::optional<PeerCapability>& capability) {
  auto out = std::make_shared<Packet>(built.version(), request, serverPart);
  for (const std::shared_ptr<Payload>& payload : built.payloads()) {
    if (payload->type() != Payload::CAPABILITY) {
      (void)out->insertPayload(payload);
    } else if (capability) {
      (void)out->insertPayload(capabilityPayload(*capability));
    }
  }
  return out->encode() ? out : nullptr;
}

// The CP_CONN_SP answer as the responder built it with a CAPABILITY payload added before its
// proof, which is computed anew as the responder computes it.
std::shared_ptr<Packet> withProvenCapability(const Packet& built, const std::shared_ptr<Packet>& request,
                                             FacadeContextSP_CP& context, const PeerCapability& capability) {
  auto out = std::make_shared<Packet>(built.version(), request, static_cast<uint32_t>(context.tsi.sp));
  for (const std::shared_ptr<Payload>& payload : built.payloads()) {
    if (payload->type() != Payload::VERIFY) (void)out->insertPayload(payload);
  }
  (void)out->insertPayload(capabilityPayload(capability));
  const boost::shared_ptr<CryptoContext>& crypto = context.crypto();
  KeyedHash hash("SPsp", crypto->hashCode, crypto->secretKey, 0, 0);
  (void)out->insertPayload(std::make_shared<PayloadVerify>(hash.size()));
  if (!out->encode()) return nullptr;
  if (!handshake::makeSPhash(hash, context, true, request->getIBufPtr(), request->getIBufLen())) return nullptr;
  OBufferOwner* buffer = out->getOBuffer();
  hash.append(buffer->start(), buffer->size() - hash.size());
  hash.complete(handshake::serverLabel());
  return out->insertVerification(hash) ? out : nullptr;
}

// A refusal of the first request with a NOTIFY code.
std::shared_ptr<Packet> refusal(const std::shared_ptr<Packet>& request, uint32_t serverPart, uint32_t code) {
  auto out = std::make_shared<Packet>(request->version(), request, serverPart);
  (void)out->insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr));
  (void)out->insertPayload(std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::SP)));
  return out->encode() ? out : nullptr;
}

}  // namespace

struct LoopbackBasestation::Socket {
  Socket(boost::asio::io_context& io, size_t i) : socket(io), index(i), buffer(kReceiveSize) {}
  boost::asio::ip::udp::socket socket;
  const size_t index;
  std::vector<uint8_t> buffer;
  boost::asio::ip::udp::endpoint from;
};

struct LoopbackBasestation::Link {
  boost::shared_ptr<WebsocketServerConnection> connection;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kReceiveSize);
};

LoopbackBasestation::LoopbackBasestation(Options options)
    : options_(std::move(options)), holding_(options_.holdFirstAnswers) {}

LoopbackBasestation::~LoopbackBasestation() { stop(); }

bool LoopbackBasestation::start() {
  for (size_t i = 0; i < options_.udp.size(); ++i) {
    auto socket = std::make_shared<Socket>(io_, i);
    boost::system::error_code ec;
    (void)socket->socket.open(options_.udp[i].at.protocol(), ec);
    if (!ec) (void)socket->socket.bind(options_.udp[i].at, ec);
    if (ec) return false;
    sockets_.push_back(socket);
    receiveNext(socket);
  }
  if (options_.websocketPort != 0) {
    websocket_ = boost::make_shared<WebsocketServerManager>(options_.websocketPort);
    if (!websocket_->start()) return false;
    acceptNext();
  }
  thread_ = std::thread([this] { io_.run(); });
  return true;
}

void LoopbackBasestation::stop() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    links.swap(links_);
  }
  if (websocket_) {
    websocket_->stop();
    websocket_->cleanup();
  }
  io_.stop();
  if (thread_.joinable()) thread_.join();
  for (const auto& socket : sockets_) {
    boost::system::error_code ec;
    (void)socket->socket.close(ec);
  }
}

boost::asio::ip::udp::endpoint LoopbackBasestation::endpoint(size_t listener) const {
  boost::system::error_code ec;
  return sockets_.at(listener)->socket.local_endpoint(ec);
}

void LoopbackBasestation::receiveNext(const std::shared_ptr<Socket>& socket) {
  socket->socket.async_receive_from(
      boost::asio::buffer(socket->buffer), socket->from,
      [this, socket](const boost::system::error_code& ec, size_t n) {
        if (ec) return;
        const Bytes bytes(socket->buffer.begin(), socket->buffer.begin() + static_cast<std::ptrdiff_t>(n));
        const boost::asio::ip::udp::endpoint from = socket->from;
        handle(socket->index, options_.udp[socket->index].answers, bytes, from, [socket, from](const Bytes& answer) {
          boost::system::error_code ignored;
          (void)socket->socket.send_to(boost::asio::buffer(answer), from, 0, ignored);
        });
        receiveNext(socket);
      });
}

void LoopbackBasestation::acceptNext() {
  websocket_->asyncAccept(
      [this](const boost::system::error_code& ec, boost::shared_ptr<WebsocketServerConnection> connection) {
        if (ec || !connection) return;
        auto link = std::make_shared<Link>();
        link->connection = connection;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopped_) return;
          links_.push_back(link);
        }
        receiveWebsocket(link);
        acceptNext();
      });
}

void LoopbackBasestation::receiveWebsocket(const std::shared_ptr<Link>& link) {
  link->connection->asyncRecvPacket(
      link->buffer.data(), link->buffer.size(), [this, link](const boost::system::error_code& ec, size_t n) {
        if (ec) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopped_) return;
        }
        const Bytes bytes(link->buffer.begin(), link->buffer.begin() + static_cast<std::ptrdiff_t>(n));
        const boost::weak_ptr<WebsocketServerConnection> weak = link->connection;
        handle(websocketListener(), options_.websocketAnswers, bytes, boost::asio::ip::udp::endpoint(),
               [weak](const Bytes& answer) {
                 if (const auto connection = weak.lock()) {
                   connection->asyncSendPacket(answer.data(), answer.size(), [](const boost::system::error_code&) {});
                 }
               });
        receiveWebsocket(link);
      });
}

void LoopbackBasestation::handle(size_t listener, bool answers, const Bytes& bytes,
                                 const boost::asio::ip::udp::endpoint& from, const Reply& reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    received_.push_back(Received{listener, from, bytes, std::chrono::steady_clock::now()});
    answers = answers && answering_;
  }
  changed_.notify_all();
  if (!answers) return;
  auto packet = std::make_shared<Packet>(IBuffer(bytes), Endpoint(from));
  if (!packet->isHeaderValid()) return;
  bool first = false;
  boost::shared_ptr<FacadeContextSP_CP> connected;
  const Bytes out = answer(listener, packet, first, connected);
  if (!out.empty()) {
    if (first && options_.holdFirstAnswers) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (holding_) {
        held_.push_back([this, listener, out, reply] { send(listener, out, reply); });
        lock.unlock();
        changed_.notify_all();
        return;
      }
    }
    if (first && options_.answerDelay.count() > 0) {
      auto timer = std::make_shared<boost::asio::steady_timer>(io_, options_.answerDelay);
      timer->async_wait([this, timer, listener, out, reply](const boost::system::error_code& ec) {
        if (!ec) send(listener, out, reply);
      });
    } else {
      send(listener, out, reply);
    }
  }
  if (connected && options_.connected) options_.connected(connected);
}

LoopbackBasestation::Bytes LoopbackBasestation::answer(size_t listener, const std::shared_ptr<Packet>& packet,
                                                       bool& first, boost::shared_ptr<FacadeContextSP_CP>& connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto key = std::make_pair(listener, packet->tsiCP());
  boost::shared_ptr<FacadeContextSP_CP>& context = contexts_[key];
  if (packet->type() == Header::CP_REQ_SP && options_.firstNotify != 0) {
    first = true;
    return bytesOf(refusal(packet, options_.serverPart, options_.firstNotify));
  }
  if (!context) {
    if (packet->type() != Header::CP_REQ_SP) return {};
    context = boost::make_shared<FacadeContextSP_CP>(options_.serverPart, 0);
    context->crypto()->localCertificate = options_.certificate;
    context->stunServerEndpoint = options_.stunServer;
    context->gateway = options_.gateway;
    context->gwwsUrl = options_.gatewayWebsocketUrl;
    context->this_end = options_.deviceIpx;
    if (options_.dataCode != 0) context->setMicroCryptoCode(options_.dataCode);
  }
  const int before = context->spCpState;
  boost::shared_ptr<Facade> taken = context->analyse(packet);
  if (!taken) return {};
  CryptoContext& crypto = *context->crypto();
  if (crypto.unconfirmedCertificate) {
    CertificateRootStore roots;
    std::shared_ptr<Certificate> root = options_.clientRoot;
    if (root) (void)roots.insert(root);
    if (!options_.clientRoot || roots.verify(crypto.unconfirmedCertificate)) {
      crypto.remoteCertificate = crypto.unconfirmedCertificate;
      crypto.unconfirmedCertificate.reset();
    } else {
      context->accessFailure(3);
    }
  }
  const boost::shared_ptr<Facade> out = context->factorySender(taken);
  if (!out || !out->packet) return {};
  if (packet->type() == Header::CP_REQ_SP) {
    first = true;
    if (before == FacadeContextSP_CP::IDLE_co && context->spCpState == FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ) {
      boost::optional<PeerCapability> stated = options_.firstCapability;
      if (stated && options_.dataCode != 0) stated->addEncryptionCode(options_.dataCode);
      if (auto changed = restated(*out->packet, packet, options_.serverPart, stated)) {
        out->packet = changed;
      }
    }
  } else if (before == FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ &&
             context->spCpState == FacadeContextSP_CP::CONNECTED_TO_CP) {
    if (options_.connectCapability) {
      if (auto changed = withProvenCapability(*out->packet, packet, *context, *options_.connectCapability)) {
        out->packet = changed;
      }
    }
    connects_.push_back(context);
    connected = context;
  }
  return bytesOf(out->packet);
}

void LoopbackBasestation::send(size_t listener, const Bytes& bytes, const Reply& reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    sent_.push_back(Sent{listener, bytes, std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
  reply(bytes);
}

size_t LoopbackBasestation::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

void LoopbackBasestation::releaseHeld() {
  std::vector<std::function<void()>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    out.swap(held_);
  }
  // Sent from the listeners' thread, as every other answer.
  for (auto& send : out) boost::asio::post(io_, std::move(send));
}

void LoopbackBasestation::setAnswering(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = on;
}

std::vector<LoopbackBasestation::Received> LoopbackBasestation::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<LoopbackBasestation::Sent> LoopbackBasestation::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

bool LoopbackBasestation::waitFor(
    const std::function<bool(const std::vector<Received>&, const std::vector<Sent>&)>& enough, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return enough(received_, sent_); });
}

std::vector<boost::shared_ptr<FacadeContextSP_CP>> LoopbackBasestation::connects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

}  // namespace test
}  // namespace trelk
