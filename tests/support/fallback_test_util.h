/*
 * Builds fixed inputs for fallback tests: ids with recognisable bytes, a context, encoded packets
 * and bodies, and certificates for two sides. The builders default to the same ids, so their
 * results match unless a test passes others. A failed EXPECT_TRUE marks the test failed but lets
 * it go on.
 */
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include "comm/fallback/fallback_connection_context.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "crypto/certificate.h"
#include "crypto/crypto_context.h"
#include "support/test_certs.h"

namespace trelk {
namespace test {

typedef std::vector<uint8_t> Bytes;

// The sixteen bytes count from 0x01 to 0x10, so a swapped field or byte order shows in a
// comparison.
inline TSI fbTsi() {
  TSI tsi;
  tsi.cp = 0x01020304;
  tsi.sp = 0x05060708;
  tsi.co = 0x090A0B0C0D0E0F10ull;
  return tsi;
}

inline GatewayConnectionId fbGwId(uint8_t first = 0xA0) {
  Bytes raw;
  // The default gives A0 to B3; the cast wraps, so a first of 0xF0 gives F0 to FF, then 00 to 03.
  for (uint8_t i = 0; i < 20; ++i) raw.push_back(static_cast<uint8_t>(first + i));
  GatewayConnectionId id;
  IBuffer in(raw);
  EXPECT_TRUE(id.decode(in));
  return id;
}

inline FallbackConnectionContext::Ptr plainContext(
    const boost::asio::ip::tcp::endpoint& endpoint = boost::asio::ip::tcp::endpoint(),
    const GatewayConnectionId& id = fbGwId()) {
  auto context = FallbackConnectionContext::createTcpContext(fbTsi(), id, endpoint,
                                                             FALLBACK_PEER_CLIENT, nullptr);
  context->relayFlags = 3;
  return context;
}

// A GW_CONN_U-shaped packet of the given type around the given nonce bytes.
inline Bytes nonceAnswer(Header::type_t type, const Bytes& nonce, const TSI& tsi = fbTsi()) {
  Packet packet(2, type, tsi, 0, 0);
  EXPECT_TRUE(packet.insertPayload(std::make_shared<PayloadNonce>(nonce.size(), nonce.data())));
  std::shared_ptr<OBufferOwner> out = packet.getEncodedBuffer();
  // A packet that could not be encoded comes back as an empty vector.
  return out ? out->toVector() : Bytes();
}

// The 38-byte GW_CONN_U body.
inline Bytes gwConnUBody(uint8_t type, uint8_t flags, const TSI& tsi = fbTsi(),
                         const GatewayConnectionId& id = fbGwId()) {
  OBufferOwner out(64);
  // 1 + 1 + 4 + 4 + 8 + 20 = 38 bytes. The first write that fails stops the chain, and the partial
  // body is returned.
  EXPECT_TRUE(out.write(type) && out.write(flags) && out.write(tsi.cp) && out.write(tsi.sp) &&
              out.write(tsi.co) && id.encode(out));
  return out.toVector();
}

// Two key pairs: the client's and the gateway's, with crypto contexts for each side.
class RelayKeys {
 public:
  RelayKeys()
      : clientKey_(makeRsaKey(1024)),
        gatewayKey_(makeRsaKey(1024)),
        clientCert_(makeCertificate({"client", "", {}}, clientKey_.get(), nullptr, nullptr)),
        gatewayCert_(makeCertificate({"gateway", "", {}}, gatewayKey_.get(), nullptr, nullptr)) {}

  boost::shared_ptr<CryptoContext> clientContext() const {
    auto c = CryptoContext::create();
    c->localCertificate = certOf(clientCert_.get(), clientKey_.get());
    c->remoteCertificate = certOf(gatewayCert_.get(), nullptr);
    return c;
  }
  boost::shared_ptr<CryptoContext> gatewayContext() const {
    auto c = CryptoContext::create();
    c->localCertificate = certOf(gatewayCert_.get(), gatewayKey_.get());
    return c;
  }

 private:
  static Certificate::Ptr certOf(X509* x509, EVP_PKEY* key) {
    // The new owning pointers release a reference of their own, so one is added first; without it
    // the members here would be freed twice.
    X509_up_ref(x509);
    if (key != nullptr) EVP_PKEY_up_ref(key);
    return std::make_shared<Certificate>(X509Ptr(x509), EVPPkeyPtr(key), Certificate::TYPE_X509);
  }
  // The keys stay declared before the certificates: members are initialised in this order, and the
  // certificates are made from the keys.
  EVPPkeyPtr clientKey_;
  EVPPkeyPtr gatewayKey_;
  X509Ptr clientCert_;
  X509Ptr gatewayCert_;
};

}  // namespace test
}  // namespace trelk
