#pragma once
// Both roles of the connect handshake in one process: a client context and a responder context
// fed each other's bytes as received packets from distinct loopback endpoints. The test plays
// both owners: it checks the peer's certificate against a root store of the test CA and makes it
// the remote certificate.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/packet/packet.h"
#include "crypto/certificate.h"
#include "crypto/certificate_root_store.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/test_ca.h"
#include "support/test_certs.h"

namespace trelk {
namespace test {

typedef std::vector<uint8_t> Bytes;

// One CA and two 1024-bit key pairs per process: key generation is slow.
struct HandshakeCerts {
  HandshakeCerts()
      : clientKey(makeRsaKey(1024)),
        serverKey(makeRsaKey(1024)),
        clientX509(ca.issue({"client", "client@example.com", {}}, clientKey.get())),
        serverX509(ca.issue({"basestation.example.com", "", {}}, serverKey.get())) {}

  static Certificate::Ptr withKey(X509* x509, EVP_PKEY* key) {
    X509_up_ref(x509);
    if (key != nullptr) EVP_PKEY_up_ref(key);
    return std::make_shared<Certificate>(X509Ptr(x509), EVPPkeyPtr(key), Certificate::TYPE_X509);
  }
  Certificate::Ptr client() const { return withKey(clientX509.get(), clientKey.get()); }
  Certificate::Ptr server() const { return withKey(serverX509.get(), serverKey.get()); }
  Certificate::Ptr root() const { return withKey(ca.cert(), nullptr); }

  VerifyingCa ca;
  EVPPkeyPtr clientKey;
  EVPPkeyPtr serverKey;
  X509Ptr clientX509;
  X509Ptr serverX509;
};

inline const HandshakeCerts& handshakeCerts() {
  static const HandshakeCerts certs;
  return certs;
}

inline Bytes bytesOf(const boost::shared_ptr<Facade>& facade) {
  if (!facade) return Bytes();
  std::shared_ptr<OBufferOwner> out = facade->getTransmitBuffer();
  return out ? Bytes(out->start(), out->start() + out->size()) : Bytes();
}

inline std::shared_ptr<Packet> receivedFrom(const Bytes& bytes, const boost::asio::ip::udp::endpoint& from) {
  return std::make_shared<Packet>(IBuffer(bytes), Endpoint(from));
}

// A received packet's payloads decoded without a crypto context.
inline std::shared_ptr<Packet> decoded(const Bytes& bytes) {
  auto packet = receivedFrom(bytes, boost::asio::ip::udp::endpoint());
  EXPECT_TRUE(packet->readPayloads());
  return packet;
}

class HandshakeTest : public ::testing::Test {
 protected:
  static constexpr uint32_t CLIENT_PART = 4711;
  static constexpr uint32_t SERVER_PART = 77;

  HandshakeTest()
      : clientEp(boost::asio::ip::make_address("127.0.0.1"), 40001),
        responderEp(boost::asio::ip::make_address("127.0.0.2"), 5566) {
    ConfigurationAccess::resetToDefaults();
    Log::enableString("facade.all", __FILE__, __LINE__);
    Log::enableString("protocol.all", __FILE__, __LINE__);
    client = boost::make_shared<FacadeContextCP_SP>(CLIENT_PART, 2, false);
    client->crypto()->localCertificate = handshakeCerts().client();
    responder = boost::make_shared<FacadeContextSP_CP>(SERVER_PART, 0);
    responder->crypto()->localCertificate = handshakeCerts().server();
    responder->stunServer("127.0.0.3:3479");
    std::shared_ptr<Certificate> root = handshakeCerts().root();
    (void)roots.insert(root);
  }
  ~HandshakeTest() override { ConfigurationAccess::resetToDefaults(); }

  Bytes request() { return bytesOf(client->factoryCpReqSpRequest(PayloadSPId::URL, "dev1")); }

  // The responder's owner: analyse, certificate check, answer.
  Bytes answer(const Bytes& requestBytes) {
    boost::shared_ptr<Facade> taken = responder->analyse(receivedFrom(requestBytes, clientEp));
    if (!taken) return Bytes();
    promote(*responder->crypto());
    return bytesOf(responder->factorySender(taken));
  }

  boost::shared_ptr<FacadeImpl> deliver(const Bytes& answerBytes) {
    return client->analyse(receivedFrom(answerBytes, responderEp));
  }

  void promote(CryptoContext& crypto) {
    if (!crypto.unconfirmedCertificate) return;
    if (roots.verify(crypto.unconfirmedCertificate)) {
      crypto.remoteCertificate = crypto.unconfirmedCertificate;
      crypto.unconfirmedCertificate.reset();
    } else {
      responder->accessFailure(3);
    }
  }

  // Every line logged before this call has reached the capture.
  void flush() { ASSERT_TRUE(log->flush()); }

  ScopedConfigurationLocated located;
  ScopedCaptureLog log;
  boost::asio::ip::udp::endpoint clientEp;
  boost::asio::ip::udp::endpoint responderEp;
  CertificateRootStore roots;
  boost::shared_ptr<FacadeContextCP_SP> client;
  boost::shared_ptr<FacadeContextSP_CP> responder;
};

}  // namespace test
}  // namespace trelk
