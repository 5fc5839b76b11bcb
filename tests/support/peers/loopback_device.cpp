#include "support/peers/loopback_device.h"

#include <utility>

#include "comm/fallback/fallback_connection_context.h"
#include "comm/fallback/fallback_manager.h"
#include "comm/framing/connection_data.h"
#include "comm/framing/framing.h"
#include "comm/framing/framing_factory.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "crypto/crypto_context.h"
#include "framework/net/udp_socket.h"
#include "util/buffer.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {

namespace {

constexpr const char* kName = "(device)";
// Short receive waits: stop() is seen soon.
constexpr int kReceiveWaitMs = 20;

LoopbackDevice::Bytes reversed(const LoopbackDevice::Bytes& request) {
  return LoopbackDevice::Bytes(request.rbegin(), request.rend());
}

bool isUnset(const boost::asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().is_unspecified() && endpoint.port() == 0;
}

}  // namespace

LoopbackDevice::LoopbackDevice(Options options) : options_(std::move(options)) {}

LoopbackDevice::~LoopbackDevice() { stop(); }

bool LoopbackDevice::start() {
  if (!openSocket(0)) return false;
  relays_ = std::make_unique<FallbackManager>("device", 1);
  return true;
}

bool LoopbackDevice::openSocket(uint16_t port) {
  auto socket = std::make_shared<udp::socket>(TrelkIoServiceSingleton::instancePtr());
  boost::system::error_code ec;
  socket->open_ipv4(ec);
  if (!ec) socket->bind_port(port, ec);
  if (!ec) port_ = socket->local_endpoint(ec).port();
  if (ec) return false;
  socket_ = std::move(socket);
  return true;
}

void LoopbackDevice::answer(uint32_t queryId, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_[queryId] = std::move(answer);
}

std::vector<LoopbackDevice::Request> LoopbackDevice::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool LoopbackDevice::replaceServed() {
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    serving_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<Framing> framing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    framing.swap(framing_);
    udp_.reset();
    crypto_.reset();
  }
  if (!framing) return true;
  // Closing the framing closes the socket under it: the same port serves the next connect.
  (void)framing->framingClose();
  framing.reset();
  return openSocket(port_);
}

void LoopbackDevice::stop() {
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<Framing> framing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    framing.swap(framing_);
  }
  if (framing) (void)framing->framingClose();
  framing.reset();
  if (relays_) relays_->stop();
  if (socket_) {
    boost::system::error_code ec;
    socket_->close(ec);
  }
}

IPXdata LoopbackDevice::ipx(const boost::asio::ip::address& at) const {
  const IPXdata::endpoint_t ep(at, port_);
  return IPXdata(ep, ep, 0);
}

std::function<void(const boost::shared_ptr<FacadeContextSP_CP>&)> LoopbackDevice::connectedHandler() {
  return [this](const boost::shared_ptr<FacadeContextSP_CP>& context) { connected(context); };
}

std::shared_ptr<Framing> LoopbackDevice::framing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framing_;
}

void LoopbackDevice::connected(const boost::shared_ptr<FacadeContextSP_CP>& context) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || (taken_ && !options_.reconnect)) return;
    taken_ = true;
  }
  ++handshakes_;
  if (options_.reconnect && !replaceServed()) return;
  if (!context->crypto()->initSharedKey(false)) {
    keyingFailed_ = true;
    return;
  }
  ConnectionData data(CryptoHelper::createStdHelper(context));
  data.tsi = context->tsi;
  data.clock = options_.clock;
  const std::string id = FramingFactory::makeId(context->tsi, kName);
  if (!isUnset(options_.gateway)) {
    const FallbackConnectionContext::Ptr relay = FallbackConnectionContext::createTcpContext(
        context->tsi, context->gwConnId(), options_.gateway, FALLBACK_PEER_SERVER, context->crypto());
    relay->encrypted = false;
    if (FallbackConnectionPtr connection = relays_->createFallbackConnectionTCP(relay)) data.fallbacks.insert(connection);
  }
  std::shared_ptr<Framing> framing;
  if (options_.direct) {
    if (data.crypto) data.crypto->setSequence(FramingFactory::kFirstMicroSequence);
    std::shared_ptr<Transceiver> udp = TransceiverUDP::createOnSocket(
        id, socket_, context->tsi.sp, options_.tags, context->this_end, context->other_end,
        configurationSettings(), options_.clock);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      udp_ = udp;
    }
    std::shared_ptr<Transceiver> relay;
    if (!data.fallbacks.empty()) relay = TransceiverFB::create(id, data.fbs(), options_.tags);
    framing = PacketFraming::create(id.c_str(), false, data.crypto, std::move(udp),
                                    std::move(relay), nullptr, options_.clock);
  } else {
    framing = FramingFactory::createServerFraming(data, kName);
  }
  if (!framing) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    framing_ = framing;
    crypto_ = data.crypto;
  }
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (stop_) return;
  serving_ = true;
  thread_ = std::thread([this] { serve(); });
}

void LoopbackDevice::serve() {
  const std::shared_ptr<Framing> framing = this->framing();
  const Reply reply = options_.reply ? options_.reply : Reply(reversed);
  std::vector<uint8_t> buffer(65536);
  while (!stop_ && serving_) {
    IBuffer in(buffer.data(), buffer.size());
    uint16_t tag = 0;
    uint16_t sequence = 0;
    const Framing::result_t r = framing->recv(in, tag, kReceiveWaitMs, &sequence);
    if (r == Framing::CLOSED) return;
    if (r != Framing::SUCCESS || tag != 0) continue;
    const Bytes request(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(in.used()));
    Answer planned{Answer::REPLY, {}};
    bool fromTable = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(Request{request, sequence, options_.clock->now()});
      if (request.size() >= 4) {
        const uint32_t id = (static_cast<uint32_t>(request[0]) << 24) | (static_cast<uint32_t>(request[1]) << 16) |
                            (static_cast<uint32_t>(request[2]) << 8) | request[3];
        const auto found = table_.find(id);
        if (found != table_.end()) {
          planned = found->second;
          fromTable = true;
        }
      }
    }
    if (fromTable && planned.kind == Answer::SILENCE) continue;
    if (fromTable && planned.kind == Answer::EXCEPTION) {
      sendException(planned.bytes, sequence);
      continue;
    }
    const Bytes answer = fromTable ? planned.bytes : reply(request);
    OBuffer out(answer.data(), answer.size());
    out.iSkip(answer.size());
    uint16_t used = 0;
    if (framing->sendWithSeq(out, 0, &sequence, 0, used) == Framing::SUCCESS) ++answered_;
  }
}

// An exception packet: a DATA packet flagged as exception whose CRYPTO payload holds the bytes.
void LoopbackDevice::sendException(const Bytes& bytes, uint16_t sequence) {
  std::shared_ptr<Transceiver> udp;
  std::shared_ptr<CryptoHelper> crypto;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    udp = udp_;
    crypto = crypto_;
  }
  if (!udp || !crypto || !crypto->context()) return;
  const CryptoHelper::ContextPtr& context = crypto->context();
  auto packet = std::make_shared<Packet>(crypto->version(), static_cast<Header::type_t>(crypto->type()), crypto->tsi(),
                                         sequence, 0);
  packet->setException();
  Bytes copy(bytes);
  auto data = std::make_shared<Buffer>(copy.data(), copy.size());
  auto payload = std::make_shared<PayloadCrypto>(context->dataCode, context, data);
  if (!payload->isEncodable() || !packet->insertPayload(payload) || !packet->encode()) return;
  OBufferOwner* out = packet->getOBuffer();
  if (out == nullptr || context->insertSharedIntegrity(context->dataCode, out->start(), out->size()) < 0) return;
  if (udp->trSendPacket(packet) == 0) ++answered_;
}

}  // namespace test
}  // namespace trelk
