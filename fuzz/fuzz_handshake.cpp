// The input as the answer to a client awaiting its first answer, as the first request to a
// fresh responder, as the connect answer to a client awaiting it and as the connect request to a
// responder awaiting it (both after a real first exchange in the null handshake mode).
// Properties: a dropped packet changes no state; an accepted one moves only as the state
// machines allow; whatever the responder answers decodes as a valid answer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "support/configuration_access.h"

namespace {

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

std::shared_ptr<trelk::Packet> received(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("127.0.0.2"), 5566);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Setup setup;
  asFirstAnswer(data, size);
  asFirstRequest(data, size, setup.own);
  asConnectAnswer(data, size, setup.own);
  asConnectRequest(data, size, setup.own);
  return 0;
}
