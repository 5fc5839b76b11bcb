/*
 * Checks which certificates a root store accepts, using a small test CA shared by the whole suite.
 * Certificates are issued by that CA, by an intermediate or by themselves, converted through PEM,
 * and passed to verify() on a store whose roots were set with insert() or replaceAll(). As
 * verify() returns just a bool, the reason for a refusal is read back from its log line. The last
 * test runs verification and replacement on several threads at once.
 */
#include "crypto/certificate_root_store.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/test_ca.h"

namespace trelk {
namespace {

using test::CertSubject;

// The error number of the line verify() logs: "<subject> error N at depth D lookup: ...".
struct Failure {
  int error;
  int depth;
};

class CertificateRootStoreTest : public ::testing::Test {
 protected:
  // The CA and the key pair are made once for the suite, so RSA keys are not generated anew for
  // each test. Tests share them and must leave them unchanged.
  static void SetUpTestSuite() {
    ca_ = std::make_unique<test::VerifyingCa>();
    key_ = test::makeRsaKey();
  }
  static void TearDownTestSuite() {
    ca_.reset();
    key_.reset();
  }
  static EVP_PKEY* key() { return key_.get(); }

  // Going through PEM text gives a certificate that does not depend on the X509 passed in. Callers
  // pass pointers from temporaries, which are freed at the end of the full expression.
  static Certificate::Ptr load(X509* x509) { return Certificate::createFromPemString(test::certToPem(x509)); }
  static Certificate::Ptr root() { return load(ca_->cert()); }
  static Certificate::Ptr issued(const std::string& cn) { return load(ca_->issue(CertSubject{cn, "", {}}, key()).get()); }

  // Verifies and reads the failure back from the log line.
  static bool verifyLogged(CertificateRootStore& store, const Certificate::Ptr& cert, Failure& failure) {
    test::ScopedCaptureLog cap;
    const bool ok = store.verify(cert);
    // Logged after verify() has returned, so once this marker is seen the failure line has had its
    // chance to arrive and the captured lines can be searched.
    TLOG_M(CRYPTO, LogMask::ERR) << "--flush--";
    EXPECT_TRUE(cap->waitFor("--flush--"));
    // Stays at -1 for both fields if no failure line is found, which tells "nothing logged" from
    // error 0 at depth 0.
    failure = Failure{-1, -1};
    for (const test::CaptureLog::Line& line : cap->lines()) {
      const size_t at = line.text.find(" error ");
      if (at == std::string::npos || line.text.find(" lookup: ") == std::string::npos) continue;
      // Parses from " error " onwards: "/CN=dev-1 error 20 at depth 0 lookup: ..." gives error 20
      // and depth 0. Fewer than two numbers means the log format has changed, and the test fails
      // with the line shown.
      if (std::sscanf(line.text.c_str() + at, " error %d at depth %d", &failure.error, &failure.depth) != 2) {
        ADD_FAILURE() << line.text;
      }
    }
    return ok;
  }

  static std::unique_ptr<test::VerifyingCa> ca_;
  static EVPPkeyPtr key_;
};

std::unique_ptr<test::VerifyingCa> CertificateRootStoreTest::ca_;
EVPPkeyPtr CertificateRootStoreTest::key_;

TEST_F(CertificateRootStoreTest, EmptyStoreFailsEveryCertificateAtDepthZero) {
  CertificateRootStore store;
  struct Case {
    const char* name;
    Certificate::Ptr cert;
    int error;
  };
  // Depth 0 is the checked certificate itself. An unknown issuer and a self-signed certificate
  // fail with different numbers, though neither has a root to lead to.
  const Case cases[] = {
      {"issued by an unknown CA", issued("dev-1"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"self-signed", load(test::makeCertificate(CertSubject{"me", "", {}}, key(), nullptr, nullptr).get()),
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure failure;
    EXPECT_FALSE(verifyLogged(store, c.cert, failure));
    EXPECT_EQ(c.error, failure.error);
    EXPECT_EQ(0, failure.depth);
  }
  // Ties the OpenSSL names to the plain numbers in the log; LogsTheOutcome searches for the
  // literal "error 20".
  EXPECT_EQ(20, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(18, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

TEST_F(CertificateRootStoreTest, ChainsToListedRootsOnly) {
  // An intermediate CA issued by the root, and a device issued by the intermediate.
  EVPPkeyPtr interKey = test::makeRsaKey();
  // Valid from an hour ago until a day from now and marked as a CA, so neither dates nor CA status
  // can explain why the device below it is refused.
  X509Ptr inter = ca_->issue(CertSubject{"Intermediate CA", "", {}}, interKey.get(), -3600, 86400, true);
  // Signed with the intermediate's key. The store knows the root alone and verify() is given just
  // the device, so the issuer cannot be found and the check stops at depth 0.
  Certificate::Ptr belowInter =
      load(test::makeCertificate(CertSubject{"dev-2", "", {}}, key(), inter.get(), interKey.get()).get());

  // Issued by the root, but its notAfter is an hour ago.
  X509Ptr expired = ca_->issue(CertSubject{"dev-3", "", {}}, key(), -7200, -3600);

  CertificateRootStore store;
  Certificate::Ptr r = root();
  ASSERT_TRUE(store.insert(r));
  struct Case {
    const char* name;
    Certificate::Ptr cert;
    bool ok;
    int error;
  };
  const Case cases[] = {
      {"issued by the root", issued("dev-1"), true, 0},
      {"the root itself", root(), true, 0},
      {"after notAfter", load(expired.get()), false, X509_V_ERR_CERT_HAS_EXPIRED},
      {"below an unlisted intermediate", belowInter, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Failure failure;
    EXPECT_EQ(c.ok, verifyLogged(store, c.cert, failure));
    if (!c.ok) {
      EXPECT_EQ(c.error, failure.error);
      EXPECT_EQ(0, failure.depth);
    }
  }
  EXPECT_EQ(10, X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(CertificateRootStoreTest, DuplicatesStayAndReplaceAllTakesEffect) {
  CertificateRootStore store;
  Certificate::Ptr r = root();
  ASSERT_TRUE(store.insert(r));
  // A second insert of the same certificate succeeds and adds a second entry; the list does not
  // merge duplicates.
  ASSERT_TRUE(store.insert(r));
  ASSERT_EQ(2u, store.getAllCerts().size());
  EXPECT_EQ(r, store.getAllCerts()[1]);
  Certificate::Ptr device = issued("dev-1");
  EXPECT_TRUE(store.verify(device));

  // An empty list is valid input and withdraws trust at once: the device accepted just before is
  // now refused, and so is the root itself.
  ASSERT_TRUE(store.replaceAll({}));
  EXPECT_TRUE(store.getAllCerts().empty());
  EXPECT_FALSE(store.verify(device));
  EXPECT_FALSE(store.verify(r));

  ASSERT_TRUE(store.replaceAll({r}));
  EXPECT_TRUE(store.verify(device));
}

TEST_F(CertificateRootStoreTest, LogsTheOutcome) {
  test::ScopedCaptureLog cap;
  Log::enableString("crypto.info", __FILE__, __LINE__);
  CertificateRootStore store;
  // A null certificate is refused with a log line and needs no check by the caller.
  EXPECT_FALSE(store.verify(Certificate::Ptr()));
  EXPECT_TRUE(cap->waitFor("Tried to verify null cert"));

  EXPECT_FALSE(store.verify(issued("dev-1")));
  EXPECT_TRUE(cap->waitFor("/CN=dev-1 error 20 at depth 0 lookup: unable to get local issuer certificate"));

  Certificate::Ptr r = root();
  ASSERT_TRUE(store.insert(r));
  EXPECT_TRUE(store.verify(issued("dev-1")));
  EXPECT_TRUE(cap->waitFor("Certificate verified"));
}

TEST_F(CertificateRootStoreTest, VerifiesWhileAnotherThreadReplaces) {
  CertificateRootStore store;
  Certificate::Ptr r = root();
  ASSERT_TRUE(store.insert(r));
  Certificate::Ptr device = issued("dev-1");
  // Self-signed and never listed, so it must be refused whether the store is empty or filled at
  // that moment.
  Certificate::Ptr stranger = load(test::makeCertificate(CertSubject{"x", "", {}}, key(), nullptr, nullptr).get());
  constexpr int kRounds = 200;
  std::atomic<int> strangerAccepted{0};
  auto verifier = [&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)store.verify(device);
      // The device's result is ignored because it depends on which root list is in place. The
      // stranger's does not, so it is the one counted, in an atomic shared by both verifier
      // threads.
      if (store.verify(stranger)) ++strangerAccepted;
    }
  };
  std::thread a(verifier);
  std::thread b(verifier);
  std::thread replacer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Even rounds empty the store and odd rounds fill it with two copies of the root, so the
      // verifiers meet both states.
      ASSERT_TRUE(store.replaceAll(i % 2 == 0 ? std::vector<Certificate::Ptr>{} : std::vector<Certificate::Ptr>{r, r}));
      (void)store.getAllCerts();
    }
  });
  a.join();
  b.join();
  replacer.join();
  EXPECT_EQ(0, strangerAccepted.load());
  // With the threads joined, one more replacement sets a known state and shows that the store
  // still works after the contention.
  ASSERT_TRUE(store.replaceAll({r}));
  EXPECT_TRUE(store.verify(device));
}

}  // namespace
}  // namespace trelk
