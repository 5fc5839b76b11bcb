#include "support/relay_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "comm/fallback/fallback_connection_base.h"
#include "comm/fallback/fallback_connection_context.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"

namespace trelk {
namespace test {

namespace {

// TSI and gateway id from the first bytes of a nonce body at `offset`.
bool readIds(const uint8_t* data, size_t length, size_t offset, TSI& tsi, GatewayConnectionId& id) {
  if (length < offset) return false;
  IBuffer in(data + offset, length - offset);
  return in.read(tsi.cp) && in.read(tsi.sp) && in.read(tsi.co) && id.decode(in);
}

}  // namespace

RelayGateway::RelayGateway(Options options) : options_(std::move(options)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(options_.address.to_uint());
  addr.sin_port = 0;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::listen(listenFd_, 16) == 0) {
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  thread_ = std::thread([this] { run(); });
}

RelayGateway::~RelayGateway() {
  stop_ = true;
  thread_.join();
  for (Client& c : clients_) ::close(c.fd);
  ::close(listenFd_);
}

boost::asio::ip::tcp::endpoint RelayGateway::endpoint() const {
  return boost::asio::ip::tcp::endpoint(options_.address, port_);
}

std::vector<RelayGateway::Bytes> RelayGateway::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RelayGateway::Record> RelayGateway::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<bool> RelayGateway::encryptedChecks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checks_;
}

void RelayGateway::sendToAll(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Client& c : clients_) {
    if (c.handshaken) writeAll(c, bytes);
  }
}

void RelayGateway::writeAll(const Client& client, const Bytes& bytes) {
  const int fd = client.fd;
  ++records_[client.record].packetsOut;
  size_t done = 0;
  const size_t chunk = options_.chunk == 0 ? bytes.size() : options_.chunk;
  while (done < bytes.size()) {
    const size_t n = std::min(chunk, bytes.size() - done);
    const ssize_t w = ::send(fd, bytes.data() + done, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
    // Separate segments for chunked writes: the peer sees each chunk on its own.
    if (options_.chunk != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RelayGateway::Bytes RelayGateway::buildAnswer(const Bytes& request) {
  Bytes copy = request;
  Packet packet(gsl::span<uint8_t>(copy.data(), copy.size()), Endpoint());
  if (packet.type() == Header::GW_CONN_U) {
    if (!packet.readPayloads() || !packet.isValid()) return Bytes();
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> nonce = packet.getPayload(Payload::NONCE, container, 0);
    size_t length = 0;
    const uint8_t* data = nullptr;
    TSI tsi;
    GatewayConnectionId id;
    if (!nonce || !nonce->getNonce(&length, &data) || !readIds(data, length, 2, tsi, id)) {
      return Bytes();
    }
    auto server = FallbackConnectionContext::createTcpContext(
        tsi, id, boost::asio::ip::tcp::endpoint(), FALLBACK_PEER_SERVER, nullptr);
    server->relayFlags = options_.flags;
    server->connectionType = data[0];
    auto built = FallbackConnectionBase::buildUnEncryptedHandshakePacket("gateway", server);
    return built ? *built : Bytes();
  }
  if (packet.type() != Header::GW_CONN || !options_.crypto) return Bytes();
  // The gateway opens the code-38 part with its key and checks the code-21 signature with the
  // certificate the request carries.
  auto crypto = CryptoContext::create();
  crypto->localCertificate = options_.crypto->localCertificate;
  const bool read = packet.readPayloads(crypto) && packet.isValid();
  std::shared_ptr<Payload> signedIn;
  std::shared_ptr<Payload> sealedIn;
  std::shared_ptr<Payload> first = packet.getPayload(Payload::NONCE, signedIn, 0);
  std::shared_ptr<Payload> second = packet.getPayload(Payload::NONCE, sealedIn, 1);
  size_t l1 = 0, l2 = 0;
  const uint8_t* d1 = nullptr;
  const uint8_t* d2 = nullptr;
  CryptoContext::code_t c1 = CryptoContext::code_t(0), c2 = CryptoContext::code_t(0);
  const bool sound = read && first && second && signedIn && sealedIn && signedIn->getCode(&c1) &&
                     sealedIn->getCode(&c2) && c1 == CryptoContext::SIGN_W_PRIVATE_PKCS1 &&
                     c2 == CryptoContext::CRYPT_W_PUBLIC_OAEP && first->getNonce(&l1, &d1) &&
                     second->getNonce(&l2, &d2) && l1 == 36 && l2 == 68 &&
                     std::equal(d1, d1 + 36, d2) && crypto->unconfirmedCertificate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    checks_.push_back(sound);
  }
  if (!sound) return Bytes();
  crypto->remoteCertificate = crypto->unconfirmedCertificate;
  Packet answer(2, Header::GW_CONN, packet.tsi(), 0, 0);
  auto sealed = std::make_shared<PayloadCrypto>(options_.answerCode, crypto);
  if (!sealed->insertPayload(std::make_shared<PayloadNonce>(36, d1)) ||
      !answer.insertPayload(sealed)) {
    return Bytes();
  }
  std::shared_ptr<OBufferOwner> out = answer.getEncodedBuffer();
  return out ? out->toVector() : Bytes();
}

void RelayGateway::handlePacket(Client& client, const Bytes& packet) {
  if (!client.handshaken) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(packet);
      ++records_[client.record].packetsIn;
      records_[client.record].request = packet;
    }
    const Bytes answer = options_.answer ? options_.answer(packet) : buildAnswer(packet);
    // The gateway connection id pairs relays: the last 20 bytes of a GW_CONN_U nonce.
    if (packet.size() >= 20) client.gwConnId.assign(packet.end() - 20, packet.end());
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answer.empty()) writeAll(client, answer);
    client.handshaken = true;
    return;
  }
  ++dataPackets_;
  std::lock_guard<std::mutex> lock(mutex_);
  ++records_[client.record].packetsIn;
  records_[client.record].data.push_back(packet);
  switch (options_.mode) {
    case DataMode::Echo: writeAll(client, packet); break;
    case DataMode::Pair:
      for (Client& other : clients_) {
        if (other.fd != client.fd && other.handshaken && other.gwConnId == client.gwConnId) {
          writeAll(other, packet);
        }
      }
      break;
    case DataMode::Silent: break;
  }
}

void RelayGateway::run() {
  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{listenFd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!paused_) {
        for (const Client& c : clients_) fds.push_back(pollfd{c.fd, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.emplace_back();
        Client client;
        client.fd = fd;
        client.record = records_.size() - 1;
        clients_.push_back(client);
        ++accepted_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t chunk[4096];
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof(chunk), 0);
      std::unique_lock<std::mutex> lock(mutex_);
      auto it = std::find_if(clients_.begin(), clients_.end(),
                             [&](const Client& c) { return c.fd == fds[i].fd; });
      if (it == clients_.end()) continue;
      if (n <= 0) {
        ::close(it->fd);
        clients_.erase(it);
        continue;
      }
      it->in.insert(it->in.end(), chunk, chunk + n);
      // Whole packets by the header's length; a length below 16 drops the connection's input.
      std::vector<Bytes> packets;
      while (it->in.size() >= 16) {
        const size_t length = (size_t(it->in[14]) << 8) | it->in[15];
        if (length < 16) {
          it->in.clear();
          break;
        }
        if (it->in.size() < length) break;
        packets.emplace_back(it->in.begin(), it->in.begin() + static_cast<long>(length));
        it->in.erase(it->in.begin(), it->in.begin() + static_cast<long>(length));
      }
      Client client = *it;
      lock.unlock();
      for (const Bytes& p : packets) {
        handlePacket(client, p);
        std::lock_guard<std::mutex> relock(mutex_);
        auto again = std::find_if(clients_.begin(), clients_.end(),
                                  [&](const Client& c) { return c.fd == client.fd; });
        if (again != clients_.end()) {
          again->handshaken = client.handshaken;
          again->gwConnId = client.gwConnId;
        }
      }
    }
  }
}

}  // namespace test
}  // namespace trelk
