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
  socket_ = std::make_shared<udp::socket>(TrelkIoServiceSingleton::instancePtr());
  boost::system::error_code ec;
  socket_->open_ipv4(ec);
  if (!ec) socket_->bind_port(0, ec);
  if (!ec) port_ = socket_->local_endpoint(ec).port();
  if (ec) return false;
  relays_ = std::make_unique<FallbackManager>("device", 1);
  return true;
}

void LoopbackDevice::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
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

IPXdata LoopbackDevice::ipx() const {
  const IPXdata::endpoint_t at(boost::asio::ip::make_address("127.0.0.1"), port_);
  return IPXdata(at, at, 0);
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
    if (taken_ || stop_) return;
    taken_ = true;
  }
  if (!context->crypto()->initSharedKey(false)) {
    keyingFailed_ = true;
    return;
  }
  ConnectionData data(CryptoHelper::createStdHelper(context));
  data.tsi = context->tsi;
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
    std::shared_ptr<Transceiver> udp = TransceiverUDP::createOnSocket(id, socket_, context->tsi.sp, options_.tags,
                                                                      context->this_end, context->other_end);
    std::shared_ptr<Transceiver> relay;
    if (!data.fallbacks.empty()) relay = TransceiverFB::create(id, data.fbs(), options_.tags);
    framing = PacketFraming::create(id.c_str(), false, data.crypto, std::move(udp), std::move(relay), nullptr);
  } else {
    framing = FramingFactory::createServerFraming(data, kName);
  }
  if (!framing) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    framing_ = framing;
  }
  thread_ = std::thread([this] { serve(); });
}

void LoopbackDevice::serve() {
  const std::shared_ptr<Framing> framing = this->framing();
  const Reply reply = options_.reply ? options_.reply : Reply(reversed);
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    IBuffer in(buffer.data(), buffer.size());
    uint16_t tag = 0;
    uint16_t sequence = 0;
    const Framing::result_t r = framing->recv(in, tag, kReceiveWaitMs, &sequence);
    if (r == Framing::CLOSED) return;
    if (r != Framing::SUCCESS || tag != 0) continue;
    const Bytes answer = reply(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(in.used())));
    OBuffer out(answer.data(), answer.size());
    out.iSkip(answer.size());
    uint16_t used = 0;
    if (framing->sendWithSeq(out, 0, &sequence, 0, used) == Framing::SUCCESS) ++answered_;
  }
}

}  // namespace test
}  // namespace trelk
