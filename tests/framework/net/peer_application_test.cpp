/*
 * Checks which certificates a PeerApplication accepts and what it holds after a refusal. A
 * self-signed certificate passes with an empty root store, an issued one passes once its CA
 * certificate is in that store, and a refused one leaves the held certificate unchanged. The
 * fixture signs certificates with a shared CA or key, writes them as PEM and loads them back for
 * the tests. Two more tests cover the controller name text and the resolver given to the
 * constructor.
 */
#include "framework/net/peer_application.h"

#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/test_ca.h"

namespace trelk {
namespace {

using test::CertSubject;

const char* const REFUSED = "is not self-signed and does not verify against the roots";

class PeerApplicationTest : public ::testing::Test {
 protected:
  // Made once for the binary: RSA keys take a while.
  static test::VerifyingCa& ca() {
    static test::VerifyingCa made;
    return made;
  }
  // The static keeps ownership, so the raw pointer stays valid between tests and callers must not
  // free it.
  static EVP_PKEY* key() {
    static const EVPPkeyPtr made = test::makeRsaKey();
    return made.get();
  }
  static Certificate::Ptr load(X509* x509) { return Certificate::createFromPemString(test::certToPem(x509)); }
  static Certificate::Ptr caCert() { return load(ca().cert()); }
  static Certificate::Ptr issued() { return load(ca().issue(CertSubject{"", "u@x", {}}, key()).get()); }
  static Certificate::Ptr selfSigned() {
    return load(test::makeCertificate(CertSubject{"guest", "", {}}, key(), nullptr, nullptr).get());
  }

  // The test framework builds a new fixture for each test, so every test starts with its own root
  // store and no certificate.
  PeerApplication app{"peer-test", 0, 1, nullptr, nullptr};
};

TEST_F(PeerApplicationTest, TakesSelfSignedCertificateWithoutRoots) {
  ASSERT_TRUE(app.getRootStore().getAllCerts().empty());
  const Certificate::Ptr cert = selfSigned();
  ASSERT_TRUE(cert);
  EXPECT_TRUE(app.setCertificate(cert));
  EXPECT_EQ(cert, app.getCertificate());
}

TEST_F(PeerApplicationTest, TakesIssuedCertificateOnlyWhenItsRootIsInTheStore) {
  const Certificate::Ptr cert = issued();
  ASSERT_TRUE(cert);
  {
    test::ScopedCaptureLog cap;
    EXPECT_FALSE(app.setCertificate(cert));
    EXPECT_TRUE(cap->waitFor(REFUSED));
  }
  EXPECT_FALSE(app.getCertificate());

  Certificate::Ptr root = caCert();
  // The same certificate is offered again, so the added root is the only change between the
  // refusal and the acceptance.
  ASSERT_TRUE(app.getRootStore().insert(root));
  EXPECT_TRUE(app.setCertificate(cert));
  EXPECT_EQ(cert, app.getCertificate());
}

TEST_F(PeerApplicationTest, RefusalKeepsTheCertificateHeldBefore) {
  const Certificate::Ptr first = selfSigned();
  ASSERT_TRUE(app.setCertificate(first));
  test::ScopedCaptureLog cap;
  EXPECT_FALSE(app.setCertificate(issued()));
  EXPECT_FALSE(app.setCertificate(nullptr));
  EXPECT_EQ(first, app.getCertificate());
  EXPECT_TRUE(cap->waitFor(REFUSED));
  EXPECT_TRUE(cap->waitFor("no certificate given"));
}

// Issuer and subject names match, but another key signed it: not self-signed.
TEST_F(PeerApplicationTest, RefusesCertificateThatOnlyNamesItselfAsIssuer) {
  const CertSubject name{"guest", "", {}};
  EVPPkeyPtr otherKey = test::makeRsaKey();
  // The impostor shares the name but carries otherKey. The next certificate holds key() yet is
  // signed with otherKey, so its own public key cannot verify its signature.
  X509Ptr impostor = test::makeCertificate(name, otherKey.get(), nullptr, nullptr);
  const Certificate::Ptr cert = load(test::makeCertificate(name, key(), impostor.get(), otherKey.get()).get());
  ASSERT_TRUE(cert);
  // The answer is true even for this certificate, so it is not enough for accepting one.
  ASSERT_TRUE(cert->isSelfSigned());
  test::ScopedCaptureLog cap;
  EXPECT_FALSE(app.setCertificate(cert));
  EXPECT_FALSE(app.getCertificate());
  EXPECT_TRUE(cap->waitFor(REFUSED));
}

TEST_F(PeerApplicationTest, ControllerNamesComeFromDns) {
  // The text is appended to what the caller passed in, so the prefix must survive.
  std::string names = "controllers:";
  app.ctrlNames(names);
  EXPECT_EQ("controllers: (DNS)", names);
}

TEST_F(PeerApplicationTest, KeepsTheResolverItWasGiven) {
  struct NoResolver : ControllerResolver {
    bool resolve(const std::string&, std::set<Endpoint>&) override { return false; }
  };
  const auto resolver = boost::make_shared<NoResolver>();
  PeerApplication withResolver("peer-resolver", 7, 1, nullptr, resolver);
  EXPECT_EQ(resolver, withResolver.getControllerResolver());
  EXPECT_FALSE(app.getControllerResolver());
}

}  // namespace
}  // namespace trelk
