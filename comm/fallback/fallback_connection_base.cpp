#include "comm/fallback/fallback_connection_base.h"

#include <memory>
#include <sstream>

#include "base/log.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "crypto/random.h"

TRELK_LOG_REGISTER(FALLBACK)

namespace trelk {

namespace {

bool writeTsi(OBuffer& out, const TSI& tsi) {
  return out.write(tsi.cp) && out.write(tsi.sp) && out.write(tsi.co);
}

// TSI and gateway id as the NONCE of either form carries them.
bool readTsiAndId(const IBuffer& in, TSI& tsi, GatewayConnectionId& id) {
  return in.read(tsi.cp) && in.read(tsi.sp) && in.read(tsi.co) && id.decode(in);
}

bool tsiAndIdMatch(const std::string& name, const FallbackConnectionContext& context,
                   const TSI& tsi, const GatewayConnectionId& id) {
  if (tsi != context.tsi) {
    TLOG_WARN << name << " TSI's don't match, my: " << context.tsi << " recvd: " << tsi;
    return false;
  }
  if (id != context.gwConnId) {
    TLOG_WARN << name << " GWconnID's don't match";
    return false;
  }
  return true;
}

// Decodes the answer's payloads; false when any of them is damaged.
bool readAnswerPayloads(Packet& answer, const std::string& name, Packet::ContextPtr crypto) {
  const bool read = crypto ? answer.readPayloads(crypto) : answer.readPayloads();
  if (!read || !answer.isValid()) {
    TLOG_TRACE << name << " Receive Handshake:\n" << answer;
    TLOG_WARN << name << " Invalid payloads";
    return false;
  }
  TLOG_DEBUG << name << " Receive Handshake:\n" << answer;
  return true;
}

std::vector<uint8_t> copyOut(const OBuffer& out) {
  return std::vector<uint8_t>(out.start(), out.getPos());
}

}  // namespace

boost::optional<std::vector<uint8_t>> FallbackConnectionBase::buildHandshakePacket(
    const std::string& name, ContextPtr context) {
  if (context->encrypted) {
    TLOG_TRACE << name << " encrypted";
    return buildEncryptedHandshakePacket(name, context);
  }
  TLOG_TRACE << name << " unencrypted";
  return buildUnEncryptedHandshakePacket(name, context);
}

boost::optional<std::vector<uint8_t>> FallbackConnectionBase::buildUnEncryptedHandshakePacket(
    const std::string& name, ContextPtr context) {
  Packet packet(context->handshakeVersion, Header::GW_CONN_U, context->tsi, 0, 0);
  OBufferOwner body(BUILD_BUFFER);
  if (context->peerType == FALLBACK_PEER_CLIENT) {
    context->relayFlags |= GW_CONN_U_CLIENT;
  } else if (context->peerType == FALLBACK_PEER_SERVER) {
    context->relayFlags |= GW_CONN_U_SERVER;
  }
  if (!(body.write(context->connectionType) && body.write(context->relayFlags.load()) &&
        writeTsi(body, context->tsi) && context->gwConnId.encode(body))) {
    TLOG_ERROR << name << " Can't write values";
    return boost::none;
  }
  const std::vector<uint8_t> bytes = copyOut(body);
  if (!packet.insertPayload(std::make_shared<PayloadNonce>(bytes.size(), bytes.data()))) {
    TLOG_ERROR << name << " Could not insert payload into packet";
    return boost::none;
  }
  std::shared_ptr<OBufferOwner> encoded = packet.getEncodedBuffer();
  if (!encoded) {
    TLOG_ERROR << name << " Could not encode buffer";
    return boost::none;
  }
  TLOG_DEBUG << name << " Build Handshake:\n" << packet;
  return copyOut(*encoded);
}

boost::optional<std::vector<uint8_t>> FallbackConnectionBase::buildEncryptedHandshakePacket(
    const std::string& name, ContextPtr context) {
  const Packet::ContextPtr crypto = context->cryptoContext;
  if (!crypto) return boost::none;
  Packet packet(context->handshakeVersion, Header::GW_CONN, context->tsi, 0, 0);
  if (!crypto->localCertificate) {
    TLOG_ERROR << name << " No local certificate";
    return boost::none;
  }
  auto signedPart = std::make_shared<PayloadCrypto>(CryptoContext::SIGN_W_PRIVATE_PKCS1, crypto);
  if (!packet.insertPayload(std::make_shared<PayloadCert>(crypto->localCertificate))) {
    TLOG_ERROR << name << " Can't insert payload";
    return boost::none;
  }
  OBufferOwner buffer(BUILD_BUFFER);
  if (!(writeTsi(buffer, context->tsi) && context->gwConnId.encode(buffer))) {
    TLOG_ERROR << name << " Can't write values";
    return boost::none;
  }
  std::vector<uint8_t> bytes = copyOut(buffer);
  if (!signedPart->insertPayload(std::make_shared<PayloadNonce>(bytes.size(), bytes.data())) ||
      !packet.insertPayload(signedPart)) {
    TLOG_ERROR << name << " Can't insert payload";
    return boost::none;
  }
  auto encryptedPart = std::make_shared<PayloadCrypto>(CryptoContext::CRYPT_W_PUBLIC_OAEP, crypto);
  // The nonce is what makes each encrypted request unlike the last: strong bytes or no request.
  uint8_t random[GW_CONN_RANDOM];
  Random generator(true);
  if (!generator.random(random, sizeof(random))) {
    TLOG_ERROR << name << " No random bytes for the handshake";
    return boost::none;
  }
  if (!buffer.write(random, sizeof(random))) {
    TLOG_ERROR << name << " Can't write values";
    return boost::none;
  }
  bytes = copyOut(buffer);
  if (!encryptedPart->insertPayload(std::make_shared<PayloadNonce>(bytes.size(), bytes.data())) ||
      !packet.insertPayload(encryptedPart)) {
    TLOG_ERROR << name << " Can't insert payload";
    return boost::none;
  }
  TLOG(::trelk::LogMask::TRFFC) << name << " Handshake:\n" << packet;
  std::shared_ptr<OBufferOwner> encoded = packet.getEncodedBuffer();
  if (!encoded) {
    TLOG_ERROR << name << " Can't encode data";
    return boost::none;
  }
  buffer.reset();
  if (!buffer.write(encoded->start(), encoded->used())) {
    TLOG_ERROR << name << " Can't copy data";
    return boost::none;
  }
  TLOG_DEBUG << name << " Build Handshake:\n" << packet;
  return copyOut(buffer);
}

bool FallbackConnectionBase::verifyHandshake(IBuffer& received, Packet& answer,
                                             const std::string& name, ContextPtr context) {
  if (!answer.isValid()) {
    TLOG_WARN << name << " Invalid packet:\n"
              << answer << "\n"
              << BufPH(received.start(), received.size(), 0);
    return false;
  }
  // Gateways answer in the form of the request: an answer in the other form could complete a
  // connection meant to be authenticated with a plain echo, so it is refused.
  if (answer.type() == Header::GW_CONN_U) {
    if (context->encrypted) {
      TLOG_ERROR << name
                 << " Mixing encrypted and unencrypted fallback traffic, the connection is marked as "
                    "encrypted but a GW_CONN_U packet was received from the other end.";
      return false;
    }
    if (!verifyUnEncryptedHandshake(received, answer, name, context)) return false;
    context->microTcpFallback = true;
    return true;
  }
  if (answer.type() == Header::GW_CONN) {
    if (!context->encrypted) {
      TLOG_ERROR << name
                 << " Mixing encrypted and unencrypted fallback traffic, the connection is marked as "
                    "using unencrypted fallback handshake. But a packet of Type GW_CONN was received.";
      return false;
    }
    return verifyEncryptedHandshake(received, answer, name, context);
  }
  TLOG_ERROR << "expected packet type GW_CONN or GW_CONN_U but got " << unsigned(answer.type());
  return false;
}

bool FallbackConnectionBase::verifyUnEncryptedHandshake(IBuffer&, Packet& answer,
                                                        const std::string& name, ContextPtr context) {
  if (!answer.isValid()) return false;
  if (answer.type() != Header::GW_CONN_U) {
    TLOG_ERROR << "expected packet type GW_CONN_U but got " << unsigned(answer.type());
    return false;
  }
  if (!readAnswerPayloads(answer, name, nullptr)) return false;
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> nonce = answer.getPayload(Payload::NONCE, container, 0);
  size_t length = 0;
  const uint8_t* data = nullptr;
  if (!nonce || !nonce->getNonce(&length, &data)) {
    TLOG_WARN << name << " Can't get nonce (" << (nonce ? 1 : 0) << ")";
    return false;
  }
  const IBuffer in(data, length);
  uint8_t type = 0;
  uint8_t flags = 0;
  TSI tsi;
  GatewayConnectionId id;
  if (!(in.read(type) && in.read(flags) && readTsiAndId(in, tsi, id))) {
    TLOG_WARN << name << " Error reading NONCE payload in GW_CONN_U";
    return false;
  }
  TLOG_DEBUG << name << " Received: " << tsi;
  if (!tsiAndIdMatch(name, *context, tsi, id)) return false;
  TLOG_DEBUG << name << " Fallback Connection established: " << tsi << " Type: ("
             << nameGwConnUType(context->connectionType) << "," << nameGwConnUType(type)
             << ") localFbFlags: [" << nameGwConnUFlags(context->relayFlags.load())
             << "], remoteFbFlags: [" << nameGwConnUFlags(flags) << "]";
  context->remoteFbFlags = flags;
  context->remoteType = type;
  return true;
}

bool FallbackConnectionBase::verifyEncryptedHandshake(IBuffer&, Packet& answer,
                                                      const std::string& name, ContextPtr context) {
  const Packet::ContextPtr crypto = context->cryptoContext;
  if (!crypto || !answer.isValid()) return false;
  if (answer.type() != Header::GW_CONN) {
    TLOG_ERROR << "expected packet type GW_CONN but got " << unsigned(answer.type());
    return false;
  }
  if (!readAnswerPayloads(answer, name, crypto)) return false;
  std::shared_ptr<Payload> none;
  std::shared_ptr<Payload> cryptoPayload = answer.getPayload(Payload::CRYPTO, none, 0);
  CryptoContext::code_t code = CryptoContext::code_t(0);
  if (!cryptoPayload || !cryptoPayload->getCode(&code) ||
      code != CryptoContext::CRYPT_W_PUBLIC_OAEP) {
    TLOG_WARN << name << " Crypto payload not valid (" << (cryptoPayload ? 1 : 0) << ")";
    return false;
  }
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> nonce = answer.getPayload(Payload::NONCE, container, 0);
  size_t length = 0;
  const uint8_t* data = nullptr;
  if (!nonce || container != cryptoPayload || !nonce->getNonce(&length, &data)) {
    TLOG_WARN << name << " Can't get nonce (" << (nonce ? 1 : 0) << ")";
    return false;
  }
  const IBuffer in(data, length);
  TSI tsi;
  GatewayConnectionId id;
  if (!readTsiAndId(in, tsi, id)) return false;
  TLOG_DEBUG << name << " Received: " << tsi;
  if (!tsiAndIdMatch(name, *context, tsi, id)) return false;
  TLOG_DEBUG << name << " Fallback Connection established: " << context->tsi;
  return true;
}

std::string nameGwConnUType(int type) {
  switch (type) {
    case TP_GW_CONN_U_TYPE_TCP: return "TP_GW_CONN_U_TYPE_TCP";
    case TP_GW_CONN_U_TYPE_WEBSOCKET: return "TP_GW_CONN_U_TYPE_WEBSOCKET";
    default: return "Unknown TP_GW_CONN_U_TYPE (" + std::to_string(type) + ")";
  }
}

std::string nameGwConnUFlags(unsigned flags) {
  static const struct {
    unsigned bit;
    const char* name;
  } names[] = {{GW_CONN_U_RELIABLE, "RELIABLE"},
               {GW_CONN_U_KEEPALIVE, "KEEPALIVE"},
               {GW_CONN_U_CLIENT, "Client"},
               {GW_CONN_U_SERVER, "Server"}};
  std::string text;
  for (const auto& n : names) {
    if (!(flags & n.bit)) continue;
    if (!text.empty()) text += ",";
    text += n.name;
  }
  return text;
}

}  // namespace trelk
