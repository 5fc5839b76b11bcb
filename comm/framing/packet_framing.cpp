#include "comm/framing/packet_framing.h"

#include <algorithm>
#include <chrono>
#include <gsl/span>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "statistics/client/statistics_message_client.h"
#include "util/big_endian.h"
#include "util/buffer.h"
#include "util/trelk_buf_ph.h"

TRELK_LOG_REGISTER(FRAMING)

namespace trelk {

namespace {

// Most bytes of a sent packet's data shown in its trace line.
constexpr size_t kDumpBytes = 64;

// The statistics report's connection type for a carrier kind: UDP peer to peer 2, UDP on the
// LAN 1, any relay 4.
uint8_t statisticsConnectionType(FramingCodes::connect_t type) {
  if (type == FramingCodes::CONNECT_UDP_P2P) return 2;
  if (type == FramingCodes::CONNECT_UDP_LAN) return 1;
  return 4;
}

bool isUdp(FramingCodes::connect_t type) {
  return type == FramingCodes::CONNECT_UDP_P2P || type == FramingCodes::CONNECT_UDP_LAN;
}

unsigned milliseconds(int configured) { return configured > 0 ? static_cast<unsigned>(configured) : 0; }

}  // namespace

PacketFraming::PacketFraming(Key, const char* name, bool clientRole,
                             std::shared_ptr<CryptoHelper> crypto, std::shared_ptr<Transceiver> udp,
                             std::shared_ptr<Transceiver> relay,
                             std::shared_ptr<StatisticsMessageClient> statistics,
                             std::shared_ptr<Clock> clock, ConnectionSettingsSource settings)
    : Framing("PacketFraming", name, clientRole, std::move(clock), std::move(settings)),
      statistics_(std::move(statistics)),
      crypto_(std::move(crypto)),
      relay_(std::move(relay)),
      udp_(std::move(udp)),
      connectTimer_(Framing::clock()->makeTimer(executor())) {
  // The carriers complete on the connection's executor where they can; runOnExecutor brings
  // the others there.
  if (udp_) udp_->setExecutor(executor());
  if (relay_) relay_->setExecutor(executor());
}

void PacketFraming::runOnExecutor(std::function<void()> run) {
  if (executor().running_in_this_thread())
    run();
  else
    boost::asio::post(executor(), std::move(run));
}

PacketFraming::~PacketFraming() = default;

std::shared_ptr<PacketFraming> PacketFraming::create(
    const char* name, bool clientRole, std::shared_ptr<CryptoHelper> crypto,
    std::shared_ptr<Transceiver> udp, std::shared_ptr<Transceiver> relay,
    std::shared_ptr<StatisticsMessageClient> statistics, std::shared_ptr<Clock> clock,
    ConnectionSettingsSource settings) {
  auto framing = std::make_shared<PacketFraming>(
      Key(), name, clientRole, std::move(crypto), std::move(udp), std::move(relay),
      std::move(statistics), std::move(clock), std::move(settings));
  framing->startDataConnection();
  // The owners' pointer: its last release closes the framing; pending handlers hold the object
  // itself until they complete.
  PacketFraming* raw = framing.get();
  std::shared_ptr<PacketFraming> owners(raw, [framing](PacketFraming* f) mutable {
    deleter(f);
    framing.reset();
  });
  std::lock_guard<std::mutex> lock(raw->mutex_);
  raw->owners_ = owners;
  return owners;
}

void PacketFraming::deleter(PacketFraming* framing) {
  if (framing) framing->selfDestruct();
}

void PacketFraming::selfDestruct() {
  (void)framingClose();
  stopFramingKeepAlive();
}

void PacketFraming::stopFramingKeepAlive() {
  std::shared_ptr<FramingKeepAlive> keepAlive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keepAlive = keepAlive_;
  }
  if (keepAlive) keepAlive->stop();
}

void PacketFraming::Deferred::run() {
  // Several steps of one handler may name the same carrier: it is closed once.
  for (auto it = close.begin(); it != close.end(); ++it)
    if (std::find(close.begin(), it, *it) == it) (*it)->trClose();
  if (statistics) {
    statistics->setConnectionType(connectionType);
    statistics->sendStatisticsMessage(statisticsType);
  }
}

// ---- carrier choice -------------------------------------------------------------------------

bool PacketFraming::transitionAllowed(State from, State to) {
  if (from == State::CLOSED) return false;
  return to == State::CLOSED || (from == State::CREATED && to == State::CONNECTING) ||
         (from == State::CONNECTING && to == State::DATA);
}

void PacketFraming::startDataConnection() {
  std::shared_ptr<Transceiver> udp;
  std::shared_ptr<Transceiver> relay;
  Deferred deferred;
  std::shared_ptr<PacketFraming> self = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed before it started: it stays closed and connects nothing.
    if (!state_.move(State::CREATED, State::CONNECTING)) return;
    const CarrierChoice::Actions actions = choice_.start(udp_ != nullptr, relay_ != nullptr);
    if (!actions.failed) {
      connectTimer_->expireAfter(std::chrono::milliseconds(kConnectTimeoutMs));
      connectTimer_->wait([self]() { self->connectTimeout(); });
      udp = udp_;
      relay = relay_;
    }
    applyLocked(actions, deferred);
  }
  // Carriers complete their connects on their own threads, never inside these calls.
  if (udp)
    udp->asyncConnect([self](const boost::system::error_code& e) {
      self->runOnExecutor([self, e] { self->tr1Connected(e); });
    });
  if (relay)
    relay->asyncConnect([self](const boost::system::error_code& e) {
      self->runOnExecutor([self, e] { self->tr2Connected(e); });
    });
  deferred.run();
}

void PacketFraming::tr1Connected(const boost::system::error_code& error) {
  Deferred deferred;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (statistics_ && udp_) statistics_->setRendezvousStats(udp_->rendezvousStats());
    TLOG_TRACE << "PacketFraming::tr1Connected";
    if (error) TLOG_TRACE << "tr1 failed to connect";
    applyLocked(choice_.udpConnected(!error), deferred);
  }
  deferred.run();
}

void PacketFraming::tr2Connected(const boost::system::error_code& error) {
  Deferred deferred;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error)
      TLOG_TRACE << "PacketFraming::tr2Connected: " << error.message();
    else
      TLOG_TRACE << "PacketFraming::tr2Connected";
    applyLocked(choice_.relayConnected(!error), deferred);
  }
  deferred.run();
}

void PacketFraming::connectTimeout() {
  Deferred deferred;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (choice_.phase() == CarrierChoice::Phase::CONNECTING)
      TLOG_TRACE << name() << " no carrier connected within " << kConnectTimeoutMs << " ms";
    applyLocked(choice_.end(), deferred);
  }
  deferred.run();
}

void PacketFraming::applyLocked(const CarrierChoice::Actions& actions, Deferred& deferred) {
  if (actions.choose == CarrierChoice::Carrier::UDP) chooseTr1Locked(deferred);
  if (actions.choose == CarrierChoice::Carrier::RELAY) chooseTr2Locked(deferred);
  // Closed carriers stay held until chosen or destroyed: a late connect closes them again.
  if (actions.closeUdp && udp_) deferred.close.push_back(udp_);
  if (actions.closeRelay && relay_) deferred.close.push_back(relay_);
  if (actions.failed) {
    connectTimer_->cancel();
    (void)state_.enter(State::CLOSED);  // closed already by a failed receive: the report below is still due
    sendStatisticsMessageLocked(kStatisticsFailed, deferred);
  }
}

void PacketFraming::chooseTr1Locked(Deferred& deferred) {
  connectTimer_->cancel();
  chosen_ = std::move(udp_);
  if (!enterDataLocked(deferred)) return;
  initFramingKeepAliveLocked();
  startReceivingLocked();
  sendStatisticsMessageLocked(kStatisticsConnected, deferred);
}

void PacketFraming::chooseTr2Locked(Deferred& deferred) {
  connectTimer_->cancel();
  chosen_ = std::move(relay_);
  if (!enterDataLocked(deferred)) return;
  initFramingKeepAliveLocked();
  // The peer learns that the relay carries the connection before any user data does.
  const int sent = sendCommandOnTrLocked(chosen_, UDT_OK);
  if (sent > 0) {
    TLOG_WARN << name() << " Can't send initial control message on FB, closing FB";
    deferred.close.push_back(chosen_);
  } else if (sent == 0) {
    TLOG_DEBUG << name() << " Sent UDT_OK via TCP";
  }
  startReceivingLocked();
  sendStatisticsMessageLocked(kStatisticsConnected, deferred);
}

bool PacketFraming::enterDataLocked(Deferred& deferred) {
  if (state_.move(State::CONNECTING, State::DATA)) return true;
  // Closed while the carrier connected: the carrier is closed too, never used.
  if (chosen_) deferred.close.push_back(chosen_);
  return false;
}

void PacketFraming::initFramingKeepAliveLocked() {
  if (!chosen_) return;
  keepAlive_ = FramingKeepAlive::create(name(), std::weak_ptr<KeepAliveTarget>(weak_from_this()),
                                        Framing::clock(), executor());
  keepAlive_->startKeepAlive(milliseconds(chosen_->keepAliveInterval()), milliseconds(chosen_->keepAliveTimeOut()));
}

void PacketFraming::sendStatisticsMessageLocked(uint8_t type, Deferred& deferred) {
  if (!statistics_) return;
  deferred.connectionType = chosen_ ? statisticsConnectionType(chosen_->connType()) : 0;
  deferred.statisticsType = type;
  // Released here: a framing reports its connect once.
  deferred.statistics = std::move(statistics_);
}

int PacketFraming::sendCommandOnTrLocked(const std::shared_ptr<Transceiver>& transceiver, Command command) {
  if (!transceiver || !crypto_) return -1;
  uint8_t bytes[4];
  storeBe32(bytes, command);
  std::shared_ptr<Packet> packet = crypto_->encryptPacket(bytes, sizeof bytes, kControlTag);
  if (!packet) return -1;
  return transceiver->trSendPacket(packet);
}

// ---- receiving ------------------------------------------------------------------------------

void PacketFraming::startReceivingLocked() {
  if (!chosen_) return;
  if (closing_) {
    // No receive is left to fail on the closed carrier: the framing is closed now.
    (void)state_.enter(State::CLOSED);
    return;
  }
  std::shared_ptr<PacketFraming> self = shared_from_this();
  Transceiver::RecvHandler waited = [self](const boost::system::error_code& e, size_t n) {
    self->runOnExecutor([self, e, n] { self->packetReceived(e, n, true); });
  };
  if (chosen_->asyncWaitPacket(waited)) return;
  if (!receiveBuffer_) receiveBuffer_.reset(new uint8_t[kReceiveBufferSize]);
  chosen_->asyncRecvPacket(receiveBuffer_.get(), kReceiveBufferSize,
                           [self](const boost::system::error_code& e, size_t n) {
                             self->runOnExecutor([self, e, n] { self->packetReceived(e, n, false); });
                           });
}

namespace {

// The datagrams a waiting carrier has are taken here, on the thread that handles them, and copied
// into their packets before anything else runs on it.
uint8_t* threadReceiveBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[PacketFraming::kReceiveBufferSize]);
  return buffer.get();
}

}  // namespace

void PacketFraming::packetReceived(const boost::system::error_code& error, size_t bytes, bool waited) {
  if (error) {
    // What the carrier still holds from before its close arrived as well.
    if (waited) {
      std::shared_ptr<Transceiver> chosen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        chosen = chosen_;
      }
      for (unsigned taken = 0; chosen && taken < kReceivesPerPass; ++taken) {
        const size_t held = chosen->tryRecvPacket(threadReceiveBuffer(), kReceiveBufferSize);
        if (held == 0) break;
        handleReceived(threadReceiveBuffer(), held);
      }
    }
    TLOG_TRACE << "error " << error.message();
    (void)state_.enter(State::CLOSED);
    // Nothing more can arrive: receivers and streams learn of it now, not at the next time-out.
    (void)shutDown(false);
    return;
  }
  uint8_t* const buffer = waited ? threadReceiveBuffer() : receiveBuffer_.get();
  // Datagrams that are already there are taken at once, without a completion each; after a
  // few the receive waits again, so the connection's other handlers get their turn.
  // The datagram a completion reports is handled even when closing, as one received into the
  // framing's buffer is.
  // A waiting carrier's close keeps what had arrived, which it still hands out.
  for (unsigned taken = 0; taken < kReceivesPerPass && (taken == 0 || waited || !closing_); ++taken) {
    if (taken > 0 || waited) {
      std::shared_ptr<Transceiver> chosen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        chosen = chosen_;
      }
      bytes = chosen ? chosen->tryRecvPacket(buffer, kReceiveBufferSize) : 0;
      if (bytes == 0) break;
    }
    handleReceived(buffer, std::min(bytes, kReceiveBufferSize));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  startReceivingLocked();
}

void PacketFraming::handleReceived(const uint8_t* buffer, size_t bytes) {
  std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(const_cast<uint8_t*>(buffer), bytes));
  if (packet->isHeaderValid()) {
    (void)dispatchPacket(packet);
    // The decryption may have stored a notification for a waiting exchange.
    notifyExchange();
  } else {
    drops_.header.fetch_add(1, std::memory_order_relaxed);
    TLOG_ERROR << name() << " error in read - cant parse packet possible a stun rest";
  }
}

Framing::result_t PacketFraming::dispatchPacket(std::shared_ptr<Packet> packet) {
  // Declared before the lock, so released after it: when this is the last owners' share, its
  // release closes the framing, which takes the lock again.
  std::shared_ptr<PacketFraming> owner;
  std::shared_ptr<FramingStreamManager> manager;
  const result_t result = dispatchLocked(packet, manager, owner);
  // A stream packet goes to its stream outside the lock: the stream answers through this framing.
  if (manager) manager->deliver(owner ? owner : shared_from_this(), packet);
  return result;
}

Framing::result_t PacketFraming::dispatchLocked(const std::shared_ptr<Packet>& packet,
                                                std::shared_ptr<FramingStreamManager>& manager,
                                                std::shared_ptr<PacketFraming>& owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  TLOG(LogMask::USER4) << name() << " Received:\n" << *packet;
  if (!crypto_ || !crypto_->decryptOne(packet)) {
    drops_.decryption.fetch_add(1, std::memory_order_relaxed);
    return NONE_AVAIL;
  }
  const uint16_t tag = packet->tag();
  std::shared_ptr<PayloadCrypto> crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
  std::shared_ptr<std::vector<uint8_t>> data = crypto ? crypto->getData() : nullptr;
  if (!data) {
    drops_.decryption.fetch_add(1, std::memory_order_relaxed);
    return NONE_AVAIL;
  }
  TLOG_TRACE << name() << " Decrypted data (" << data->size() << " bytes) to tag " << tag;
  if (keepAlive_) keepAlive_->registerReceiving();

  if (tag == kControlTag) return dispatchControlLocked(data->data(), data->size());
  if ((tag & 0xF000) == 0x1000) {
    TLOG(LogMask::VERB2) << name() << " Recv tag: " << tag;
    manager = getStreamManager();
    if (!manager) {
      drops_.noStreams.fetch_add(1, std::memory_order_relaxed);
      TLOG_TRACE << name() << " Nobody is listening for streams";
      return SUCCESS;
    }
    // An owners' pointer where there still is one: what holds it keeps the connection open.
    owner = owners_.lock();
    return SUCCESS;
  }
  FramingBuffer received;
  received.bytes = *data;
  received.tag = tag;
  received.sequence = packet->sequence();
  if (tag == 0)
    TLOG_TRACE << name() << " irecv(user): " << data->size() << " bytes";
  else
    TLOG_TRACE << name() << " irecv(tag=" << tag << "): " << data->size() << " bytes";
  queueReceived(std::move(received));
  return SUCCESS;
}

Framing::result_t PacketFraming::dispatchControlLocked(const uint8_t* data, size_t length) {
  // Too short for a code reads as an unknown command.
  const uint32_t code = length >= 4 ? loadBe32(data) : 0xFFFFFFFFu;
  if (code == KEEP_ALIVE && length >= 8) {
    TLOG(LogMask::USER1) << name() << "recv(ctrl): " << length << " bytes: KEEP_ALIVE[" << loadBe32(data + 4) << "]";
  } else if (code == UDT_OK) {
    TLOG_DEBUG << "recv(ctrl): " << length << " bytes: UDT_OK";
  } else if (code == UDT_CLOSED) {
    TLOG_DEBUG << "recv(ctrl): " << length << " bytes: UDT_CLOSED";
  } else if (code == UDP_CLOSED) {
    TLOG_DEBUG << "recv(ctrl): " << length << " bytes: UDP_CLOSED";
    return CLOSED;
  } else {
    TLOG(LogMask::USER1) << name() << " recv(ctrl): " << length << " bytes: unknown control command " << code;
  }
  return SUCCESS;
}

// ---- sending --------------------------------------------------------------------------------

Framing::result_t PacketFraming::send(const OBuffer& data, uint16_t tag, bool internal, const Payloads& payloads) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint16_t used = 0;
  return doSend(data, tag, internal, payloads, nullptr, 0, used);
}

Framing::result_t PacketFraming::sendWithSeq(const OBuffer& data, uint16_t tag, const uint16_t* sequenceIn,
                                             uint8_t retransmission, uint16_t& sequenceOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  return doSend(data, tag, false, Payloads(), sequenceIn, retransmission, sequenceOut);
}

Framing::result_t PacketFraming::doSend(const OBuffer& data, uint16_t tag, bool internal, const Payloads& payloads,
                                        const uint16_t* sequenceIn, uint8_t retransmission,
                                        uint16_t& sequenceOut) {
  bool carrierEnded = false;
  const result_t r = doSendImpl(data, tag, internal, payloads, sequenceIn, retransmission, sequenceOut, carrierEnded);
  if (r != SUCCESS && r != SEND_BUSY) {
    TLOG_ERROR << name() << " doSend returns " << r << ". receiver no longer active";
    // A bad tag or a failed encryption concerns this packet only; receiving goes on.
    if (carrierEnded) rcvdQueue()->stop();
  }
  return setLatestTrResult(r);
}

Framing::result_t PacketFraming::doSendImpl(const OBuffer& data, uint16_t tag, bool internal,
                                            const Payloads& payloads, const uint16_t* sequenceIn,
                                            uint8_t retransmission, uint16_t& sequenceOut, bool& carrierEnded) {
  const State state = state_.get();
  if (state == State::CREATED || state == State::CONNECTING) return SEND_BUSY;
  if (state == State::CLOSED || !chosen_) {
    carrierEnded = true;
    return SEND_FAIL;
  }
  if (chosen_->canSendPacket() == SEND_BUSY) return SEND_BUSY;
  if (tag >= 1 && tag <= 0xEFFF && !internal) {
    TLOG_ERROR << name() << " Invalid TAG:" << tag;
    return SEND_FAIL;
  }
  if (tag == kControlTag)
    TLOG_TRACE << name() << " send(ctrl): " << data.used() << " bytes "
               << TrelkBufPH(data.start(), data.used(), 0, kDumpBytes);
  else if (tag == 0)
    TLOG_TRACE << name() << " send(user): " << data.used() << " bytes "
               << TrelkBufPH(data.start(), data.used(), 0, kDumpBytes);
  else
    TLOG_TRACE << name() << " send(tag=" << tag << "): " << data.used() << " bytes "
               << TrelkBufPH(data.start(), data.used(), 0, kDumpBytes);
  TLOG(LogMask::VERB2) << name() << " Send tag: " << tag;
  if (!crypto_) return SEND_FAIL;
  std::shared_ptr<Packet> packet =
      crypto_->encryptPacket(data.start(), data.used(), tag, payloads, sequenceIn, retransmission, sequenceOut);
  if (!packet) return SEND_FAIL;
  const int sent = chosen_->trSendPacket(packet);
  if (sent == 0) {
    TLOG(LogMask::USER4) << name() << " send:\n" << *packet;
    if (keepAlive_) keepAlive_->registerSending();
    return SUCCESS;
  }
  if (sent == 1) {
    TLOG_TRACE << name() << " SEND_BUSY";
    return SEND_BUSY;
  }
  if (state_.is(State::DATA)) {
    TLOG_TRACE << name() << " Data not sent, giving up ";
    carrierEnded = true;
    return SEND_FAIL;
  }
  return SEND_BUSY;
}

// ---- keep-alive hooks -----------------------------------------------------------------------

Framing::result_t PacketFraming::sendKeepAliveCommand(const uint8_t (&command)[8]) {
  std::lock_guard<std::mutex> lock(mutex_);
  OBuffer out(command, sizeof command);
  out.iSkip(sizeof command);
  uint16_t used = 0;
  return doSend(out, tagSupportedLocked() ? kControlTag : 0, true, Payloads(), nullptr, 0, used);
}

void PacketFraming::onKeepAliveHeartBeat() { std::lock_guard<std::mutex> lock(mutex_); }

void PacketFraming::onKeepAliveTimeOut() {
  TLOG_TRACE << name() << " keep alive timed out. receiver no longer active.";
  (void)framingClose();
}

// ---- closing --------------------------------------------------------------------------------

Framing::result_t PacketFraming::framingClose() { return shutDown(true); }

Framing::result_t PacketFraming::shutDown(bool tellPeer) {
  TLOG(LogMask::USER2) << name() << " PacketFraming::framingClose()";
  if (closing_.exchange(true)) return CLOSED;
  stopFramingKeepAlive();
  // Only a manager that exists has streams to tell.
  if (std::shared_ptr<FramingStreamManager> manager = existingStreamManager()) {
    manager->stopListen();
    manager->framingClosed();
  }
  Deferred deferred;
  std::shared_ptr<Transceiver> chosen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A connect still running ends here: a carrier that connects later is closed, not chosen.
    applyLocked(choice_.end(), deferred);
    if (relay_) deferred.close.push_back(relay_);
    if (udp_) deferred.close.push_back(udp_);
    chosen = chosen_;
    if (tellPeer && chosen && isUdp(chosen->connType())) {
      const int sent = sendCommandOnTrLocked(chosen, UDT_CLOSED);
      if (sent > 0)
        TLOG_WARN << name() << " Can't send UDT_CLOSED";
      else if (sent == 0)
        TLOG_DEBUG << name() << " Sent UDT_CLOSED";
    }
  }
  rcvdQueue()->stop();
  TLOG_TRACE << name() << " PacketFraming::framingClose closing socket";
  if (chosen) chosen->trClose();
  deferred.run();
  return CLOSED;
}

// ---- queries --------------------------------------------------------------------------------

Framing::connect_t PacketFraming::framingType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chosen_ ? chosen_->connType() : CONNECT_NONE;
}

bool PacketFraming::isUnique() const {
  const State s = state_.get();
  return s == State::DATA || s == State::CLOSED;
}

bool PacketFraming::tagSupportedLocked() const { return chosen_ && chosen_->isTagSupported(); }

bool PacketFraming::isTagSupported() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tagSupportedLocked();
}

bool PacketFraming::isReliable() const {
  if (!isUnique()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return chosen_ && chosen_->isReliable();
}

int PacketFraming::framingState() const { return state_.is(State::CLOSED) ? 1 : 0; }

bool PacketFraming::getAndResetNotification(uint32_t& code, uint16_t& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return crypto_ && crypto_->getAndResetNotification(code, value);
}

}  // namespace trelk
