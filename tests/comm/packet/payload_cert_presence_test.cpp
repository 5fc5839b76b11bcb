// Covers comm/packet/payload_typed_buf.cpp: hasCert answers what getCert would give, from the
// one parse a received CERT payload had already, so the answer analysis parses no second time.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "payload_bytes.h"
#include "support/test_certs.h"

namespace trelk {
namespace {

typedef std::vector<uint8_t> Bytes;

// The first hasCert call comes before any getCert on the same payload, so its answer cannot lean
// on a parse that getCert made. The second call checks that asking changes nothing, and the last
// check compares both with getCert itself.
TEST(PayloadCertPresence, HasCertAgreesWithGetCert) {
  EVPPkeyPtr key = test::makeRsaKey(1024);
  X509Ptr x509 = test::makeCertificate({"dev", "", {}}, key.get(), nullptr, nullptr);
  const Bytes der = test::certToDer(x509.get());
  auto cert = Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509);
  ASSERT_TRUE(cert);
  const Bytes wire = test::encoded(PayloadCert(cert));
  CryptoContext::Ptr context = CryptoContext::create();

  struct Case {
    const char* name;
    std::shared_ptr<Payload> payload;
    bool present;
  };
  // The two bad wires differ in where they stop. Length 7 is the 4-byte header, the type byte and
  // two bytes that are no certificate; length 5 ends right after the type byte. Both still decode
  // to a payload object, so absence shows in hasCert and not in a null pointer.
  const Case cases[] = {
      {"built", std::make_shared<PayloadCert>(cert), true},
      {"built empty", std::make_shared<PayloadCert>(nullptr), false},
      {"received", test::decodeOne(wire), true},
      {"received with a context (parsed on receipt)", test::decodeOne(wire, nullptr, context), true},
      {"bytes that do not parse", test::decodeOne({0x30, 0x00, 0x00, 0x07, 0x01, 0x30, 0x00}), false},
      {"no bytes", test::decodeOne({0x30, 0x00, 0x00, 0x05, 0x01}), false},
      {"another payload", std::make_shared<PayloadNonce>(4, der.data()), false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.payload) << c.name;
    EXPECT_EQ(c.present, c.payload->hasCert()) << c.name;
    EXPECT_EQ(c.present, c.payload->hasCert()) << c.name << ", asked again";
    EXPECT_EQ(c.present, static_cast<bool>(c.payload->getCert())) << c.name;
  }
}

}  // namespace
}  // namespace trelk
