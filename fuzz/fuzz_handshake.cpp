// The input as the answer to a client awaiting its first answer, as the first request to a
// fresh responder, as the connect answer to a client awaiting it and as the connect request to a
// responder awaiting it (both after a real first exchange in the null handshake mode); then, from
// the client's, the server's and a third endpoint, to a controller in each state that waits for
// a packet (after a real exchange through it).
// Properties: a dropped packet changes no state; an accepted one moves only as the state
// machines allow; whatever the responder answers decodes as a valid answer; whatever the
// controller sends is the input's bytes (the first request with its controller part), what it
// sent before, or its refusal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "comm/handshake/facade_context_co_cp_sp.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "support/configuration_access.h"

namespace {

using trelk::FacadeContextCO_CP_SP;
using trelk::FacadeContextCP_SP;
using trelk::FacadeContextSP_CP;

// A self-signed certificate with its key, made once: the responder needs one to answer.
trelk::Certificate::Ptr makeOwnCertificate() {
  trelk::EVPPkeyPtr key(EVP_RSA_gen(1024));
  trelk::X509Ptr x509(X509_new());
  if (!key || !x509) return nullptr;
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(x509.get(), name);
  X509_set_pubkey(x509.get(), key.get());
  if (X509_sign(x509.get(), key.get(), EVP_sha256()) == 0) return nullptr;
  return std::make_shared<trelk::Certificate>(std::move(x509), std::move(key), trelk::Certificate::TYPE_X509);
}

struct Setup {
  Setup() : own(makeOwnCertificate()) {
    trelk::test::ConfigurationAccess::markLocated();
    trelk::Log::enableString("facade.all", __FILE__, __LINE__);
    trelk::Log::enableString("protocol.all", __FILE__, __LINE__);
  }
  trelk::Certificate::Ptr own;
};

const boost::asio::ip::udp::endpoint SERVER_EP(boost::asio::ip::make_address("127.0.0.2"), 5566);
const boost::asio::ip::udp::endpoint CLIENT_EP(boost::asio::ip::make_address("127.0.0.1"), 40001);
const boost::asio::ip::udp::endpoint THIRD_EP(boost::asio::ip::make_address("127.0.0.5"), 7000);

std::shared_ptr<trelk::Packet> received(const uint8_t* data, size_t size,
                                        const boost::asio::ip::udp::endpoint& from = SERVER_EP) {
  std::vector<uint8_t> bytes(data, data + size);
  return std::make_shared<trelk::Packet>(gsl::span<uint8_t>(bytes.data(), bytes.size()), trelk::Endpoint(from));
}

void asFirstAnswer(const uint8_t* data, size_t size) {
  FacadeContextCP_SP client(4711, 2, false);
  // The request itself does not matter to the reader: only that one is outstanding.
  client.currentRequest = boost::make_shared<trelk::FacadeReceiver>(nullptr);
  client.cpSpState = FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP;
  boost::shared_ptr<trelk::FacadeImpl> result = client.analyse(received(data, size));
  if (!result) {
    if (client.cpSpState != FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP || !client.currentRequest) __builtin_trap();
    return;
  }
  if (!result->validReceived()) __builtin_trap();
  if (client.cpSpState == FacadeContextCP_SP::ERROR_CP_SP) {
    if (client.currentRequest) __builtin_trap();
  } else if (client.cpSpState != FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP || !client.crypto()->unconfirmedCertificate) {
    __builtin_trap();
  }
}

// Whatever the responder answers to the request it took decodes as a valid answer to it.
void answerDecodes(FacadeContextSP_CP& responder, boost::shared_ptr<trelk::Facade>& taken) {
  boost::shared_ptr<trelk::Facade> answer = responder.factorySender(taken);
  if (!answer) return;
  std::shared_ptr<trelk::OBufferOwner> bytes = answer->getTransmitBuffer();
  if (!bytes) __builtin_trap();
  std::vector<uint8_t> copy(bytes->start(), bytes->start() + bytes->size());
  trelk::Packet back(gsl::span<uint8_t>(copy.data(), copy.size()), trelk::Endpoint());
  if (!back.readPayloads() || !back.isValid() || !back.isResponse()) __builtin_trap();
  if (back.sequence() != taken->packet->sequence() || back.tsiSP() != 77) __builtin_trap();
}

void asFirstRequest(const uint8_t* data, size_t size, const trelk::Certificate::Ptr& own) {
  FacadeContextSP_CP responder(77, 0);
  responder.crypto()->localCertificate = own;
  boost::shared_ptr<trelk::Facade> taken = responder.analyse(received(data, size));
  if (!taken) {
    if (responder.seqR != 0 || responder.spCpState != FacadeContextSP_CP::IDLE_co) __builtin_trap();
    return;
  }
  if (responder.seqR != 1) __builtin_trap();
  answerDecodes(responder, taken);
}

// A client and a responder after the first exchange; the client's connect request sent.
struct Connecting {
  explicit Connecting(const trelk::Certificate::Ptr& own)
      : client(boost::make_shared<FacadeContextCP_SP>(4711, 2, false)),
        responder(boost::make_shared<FacadeContextSP_CP>(77, 0)) {
    client->crypto()->setHandshakeMode(true);
    responder->crypto()->setHandshakeMode(true);
    client->crypto()->localCertificate = own;
    responder->crypto()->localCertificate = own;
    boost::shared_ptr<trelk::Facade> request = client->factoryCpReqSpRequest(trelk::PayloadSPId::URL, "dev");
    if (!request) __builtin_trap();
    boost::shared_ptr<trelk::Facade> taken = responder->analyse(bytesOf(request));
    if (!taken) __builtin_trap();
    responder->crypto()->remoteCertificate = own;
    boost::shared_ptr<trelk::Facade> answer = responder->factorySender(taken);
    if (!answer) __builtin_trap();
    first = client->analyse(bytesOf(answer));
    if (!first) __builtin_trap();
    client->crypto()->remoteCertificate = own;
    connect = client->factorySender(first);
    if (!connect || client->cpSpState != FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP) __builtin_trap();
  }
  static std::shared_ptr<trelk::Packet> bytesOf(const boost::shared_ptr<trelk::Facade>& facade) {
    std::shared_ptr<trelk::OBufferOwner> out = facade->getTransmitBuffer();
    if (!out) __builtin_trap();
    return received(out->start(), out->size());
  }
  boost::shared_ptr<FacadeContextCP_SP> client;
  boost::shared_ptr<FacadeContextSP_CP> responder;
  boost::shared_ptr<trelk::Facade> first;
  boost::shared_ptr<trelk::Facade> connect;
};

void asConnectAnswer(const uint8_t* data, size_t size, const trelk::Certificate::Ptr& own) {
  Connecting pair(own);
  FacadeContextCP_SP& client = *pair.client;
  boost::shared_ptr<trelk::FacadeImpl> result = client.analyse(received(data, size));
  if (!result) {
    if (client.cpSpState != FacadeContextCP_SP::AWAIT_co_CP_CONN_SP_RSP || !client.currentRequest) __builtin_trap();
    return;
  }
  if (!result->validReceived() || client.currentRequest) __builtin_trap();
  if (client.cpSpState != FacadeContextCP_SP::CONNECTED_TO_SP && client.cpSpState != FacadeContextCP_SP::ERROR_CP_SP) {
    __builtin_trap();
  }
}

void asConnectRequest(const uint8_t* data, size_t size, const trelk::Certificate::Ptr& own) {
  Connecting pair(own);
  FacadeContextSP_CP& responder = *pair.responder;
  boost::shared_ptr<trelk::Facade> taken = responder.analyse(received(data, size));
  if (!taken) {
    if (responder.spCpState != FacadeContextSP_CP::AWAIT_co_CP_CONN_SP_REQ && responder.spCpState != FacadeContextSP_CP::ERROR_SP_CP) {
      __builtin_trap();
    }
    return;
  }
  answerDecodes(responder, taken);
}

typedef FacadeContextCO_CP_SP::State CoState;
typedef std::vector<uint8_t> Bytes;

Bytes wireOf(const boost::shared_ptr<trelk::Facade>& facade) {
  std::shared_ptr<trelk::OBufferOwner> out = facade ? facade->getTransmitBuffer() : nullptr;
  if (!out) __builtin_trap();
  return Bytes(out->start(), out->start() + out->size());
}

std::shared_ptr<trelk::Packet> receivedFrom(const Bytes& bytes, const boost::asio::ip::udp::endpoint& from) {
  return received(bytes.data(), bytes.size(), from);
}

// A client, a controller and a responder in the null handshake mode, the controller's packets
// taken through to the given state. The handshake must get there: a trap otherwise.
struct Controlled {
  Controlled(const trelk::Certificate::Ptr& own, CoState target)
      : client(boost::make_shared<FacadeContextCP_SP>(4711, 2, false)),
        responder(boost::make_shared<FacadeContextSP_CP>(77, 0)),
        controller(FacadeContextCO_CP_SP::create(0x0102030405060708ull)) {
    if (!controller) __builtin_trap();
    client->crypto()->setHandshakeMode(true);
    responder->crypto()->setHandshakeMode(true);
    client->crypto()->localCertificate = own;
    responder->crypto()->localCertificate = own;
    if (target == CoState::IDLE_cp) return;
    const Bytes request = wireOf(client->factoryCpReqSpRequest(trelk::PayloadSPId::URL, "dev"));
    if (target == CoState::CONNECT_DENIED) {
      boost::shared_ptr<trelk::Facade> taken = controller->analyse(receivedFrom(request, CLIENT_EP));
      if (!taken) __builtin_trap();
      controller->registerSPIdFailure();
      bool forClient = false;
      if (!controller->factorySender(taken, &forClient) || !forClient) __builtin_trap();
      return;
    }
    const Bytes toServer = forward(request, CLIENT_EP);
    if (target == CoState::AWAIT_sp_CP_REQ_SP_RSP) return;
    boost::shared_ptr<trelk::Facade> taken = responder->analyse(receivedFrom(toServer, CLIENT_EP));
    if (!taken) __builtin_trap();
    responder->crypto()->remoteCertificate = own;
    const Bytes answer = forward(wireOf(responder->factorySender(taken)), SERVER_EP);
    if (target == CoState::AWAIT_cp_CP_CONN_SP_REQ) return;
    boost::shared_ptr<trelk::Facade> first = client->analyse(receivedFrom(answer, SERVER_EP));
    if (!first) __builtin_trap();
    client->crypto()->remoteCertificate = own;
    const Bytes connect = forward(wireOf(client->factorySender(first)), CLIENT_EP);
    if (target == CoState::AWAIT_sp_CP_CONN_SP_RSP) return;
    taken = responder->analyse(receivedFrom(connect, CLIENT_EP));
    if (!taken) __builtin_trap();
    (void)forward(wireOf(responder->factorySender(taken)), SERVER_EP);
  }

  Bytes forward(const Bytes& bytes, const boost::asio::ip::udp::endpoint& from) {
    boost::shared_ptr<trelk::Facade> taken = controller->analyse(receivedFrom(bytes, from));
    bool forClient = false;
    boost::shared_ptr<trelk::Facade> out = taken ? controller->factorySender(taken, &forClient) : nullptr;
    if (!out || forClient != (from == SERVER_EP)) __builtin_trap();
    return wireOf(out);
  }

  boost::shared_ptr<FacadeContextCP_SP> client;
  boost::shared_ptr<FacadeContextSP_CP> responder;
  boost::shared_ptr<FacadeContextCO_CP_SP> controller;
};

// The states the controller may move to from `from` on one packet it took.
bool allowedMove(CoState from, CoState to) {
  switch (from) {
    case CoState::IDLE_cp: return to == CoState::AWAIT_sp_CP_REQ_SP_RSP;
    case CoState::AWAIT_sp_CP_REQ_SP_RSP:
      return to == from || to == CoState::AWAIT_cp_CP_CONN_SP_REQ || to == CoState::ERROR_CO_CP_SP;
    case CoState::AWAIT_cp_CP_CONN_SP_REQ: return to == from || to == CoState::AWAIT_sp_CP_CONN_SP_RSP;
    case CoState::AWAIT_sp_CP_CONN_SP_RSP:
      return to == from || to == CoState::CONNECTED_CP_TO_SP || to == CoState::ERROR_CO_CP_SP;
    default: return to == from;
  }
}

// False when the packet was dropped: the controller is then as it was and may take the next.
bool toController(const uint8_t* data, size_t size, Controlled& chain, CoState target,
                  const boost::asio::ip::udp::endpoint& from) {
  FacadeContextCO_CP_SP& controller = *chain.controller;
  if (controller.state != target) __builtin_trap();
  const uint16_t seqI = controller.seqI;
  const uint16_t seqR = controller.seqR;
  const boost::shared_ptr<trelk::Facade> before = controller.currentRequest;
  const Bytes sentBefore = before ? wireOf(before) : Bytes();

  boost::shared_ptr<trelk::Facade> taken = controller.analyse(received(data, size, from));
  if (!taken) {
    if (controller.state != target || controller.seqI != seqI || controller.seqR != seqR ||
        controller.currentRequest != before) {
      __builtin_trap();
    }
    return false;
  }
  const auto impl = boost::dynamic_pointer_cast<trelk::FacadeImpl>(taken);
  if (!impl || !impl->validReceived()) __builtin_trap();
  // Only an answer of the server peer raises seqR; the server is never the client's endpoint.
  if (controller.seqR != seqR && (controller.seqR != seqR + 1 || from == CLIENT_EP)) __builtin_trap();
  const bool repeat = controller.retransRsp || controller.retransReq;
  bool forClient = false;
  boost::shared_ptr<trelk::Facade> out = controller.factorySender(taken, &forClient);
  if (!allowedMove(target, controller.state)) __builtin_trap();
  if (!out) {
    if (!repeat && target != CoState::CONNECTED_CP_TO_SP) __builtin_trap();
    return true;
  }
  if (out->retransmitable) __builtin_trap();
  const Bytes sent = wireOf(out);
  if (repeat) {
    if (sent != sentBefore) __builtin_trap();
    return true;
  }
  // What goes out is what came in, but for the controller part of the first request.
  const Bytes input(data, data + size);
  if (sent.size() != input.size()) __builtin_trap();
  const bool first = target == CoState::IDLE_cp;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (first && i >= 16 && i < 24) continue;
    if (sent[i] != input[i]) __builtin_trap();
  }
  const bool controllerPart = first && sent.size() >= 24 && (sent[11] & trelk::Header::FLAG_CONTROLLER) != 0;
  for (size_t i = 0; controllerPart && i < 8; ++i) {
    if (sent[16 + i] != static_cast<uint8_t>(controller.tsi.co >> (8 * (7 - i)))) __builtin_trap();
  }
  // Answers of the server go to the client, the client's requests to the server.
  const bool answerAwaited = target == CoState::AWAIT_sp_CP_REQ_SP_RSP || target == CoState::AWAIT_sp_CP_CONN_SP_RSP;
  if (forClient != answerAwaited) __builtin_trap();
  if (!forClient && controller.seqI != controller.seqR) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Setup setup;
  asFirstAnswer(data, size);
  asFirstRequest(data, size, setup.own);
  asConnectAnswer(data, size, setup.own);
  asConnectRequest(data, size, setup.own);
  for (CoState state : {CoState::IDLE_cp, CoState::AWAIT_sp_CP_REQ_SP_RSP, CoState::AWAIT_cp_CP_CONN_SP_REQ,
                        CoState::AWAIT_sp_CP_CONN_SP_RSP, CoState::CONNECTED_CP_TO_SP, CoState::CONNECT_DENIED}) {
    std::unique_ptr<Controlled> chain;
    for (const boost::asio::ip::udp::endpoint* from : {&CLIENT_EP, &SERVER_EP, &THIRD_EP}) {
      if (!chain) chain = std::make_unique<Controlled>(setup.own, state);
      if (toController(data, size, *chain, state, *from)) chain.reset();
    }
  }
  return 0;
}
