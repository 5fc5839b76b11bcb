/*
 * Checks Certificate by building X.509 objects with the test helpers, passing them through PEM,
 * DER or files, and comparing identity, key, digest and text with what went in. One CA and two RSA
 * keys are created once for the suite and shared by its tests, while files go into a directory
 * that belongs to a single test. Failures are told apart by captured log lines; tests that count
 * lines first write a marker and wait for it. Where the openssl command-line tool is available,
 * modulus, DER and fingerprint are also compared with its output.
 */
#include "crypto/certificate.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "util/object_tracker.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {
namespace {

using test::CertSubject;

class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw statics own these objects: release() takes the keys out of their smart pointers, so
    // TearDownTestSuite has to free them. The default key arguments below are evaluated at each
    // call, so they see the keyA_ set here and not the initial null.
    ca_ = new test::TestCa();
    keyA_ = test::makeRsaKey().release();
    keyB_ = test::makeRsaKey().release();
  }
  static void TearDownTestSuite() {
    delete ca_;
    EVP_PKEY_free(keyA_);
    EVP_PKEY_free(keyB_);
  }

  static X509Ptr issued(const CertSubject& s, EVP_PKEY* key = keyA_) { return ca_->issue(s, key); }
  // The two null arguments leave out a separate issuer and signing key, so the certificate is
  // signed with the key it contains. IdentityRules relies on this when it expects verifySelfSigned
  // to succeed.
  static X509Ptr selfSigned(const CertSubject& s, EVP_PKEY* key = keyA_) {
    return test::makeCertificate(s, key, nullptr, nullptr);
  }
  // The X509 is only written out as text here. The caller still owns it, and the result is parsed
  // afresh, so tests using this helper also exercise the PEM reader.
  static Certificate::Ptr load(X509* x509) { return Certificate::createFromPemString(test::certToPem(x509)); }

  // A line of our own, so that absence checks see everything logged before it.
  static void flushLog(test::CaptureLog& cap) {
    // The marker stays in the capture, so a silent operation leaves a count of 1, not 0. Its text
    // is the same each time, so the capture has to be cleared between two flushes, or the older
    // marker ends the second wait.
    TLOG_ERROR << "--flush--";
    ASSERT_TRUE(cap.waitFor("--flush--"));
  }
  // Drops what the log's own start-up wrote.
  static void startClean(test::CaptureLog& cap) {
    // Flushing comes first, because a line still on its way would otherwise arrive after the clear
    // and spoil a later count.
    flushLog(cap);
    cap.clear();
  }

  static test::TestCa* ca_;
  static EVP_PKEY* keyA_;
  static EVP_PKEY* keyB_;
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // GoogleTest constructs a new fixture object for each test, so file names may repeat between
  // tests without clashing.
  test::TempDir dir_;
};

test::TestCa* CertificateTest::ca_ = nullptr;
EVP_PKEY* CertificateTest::keyA_ = nullptr;
EVP_PKEY* CertificateTest::keyB_ = nullptr;

TEST_F(CertificateTest, IdentityRules) {
  struct Case {
    const char* name;
    CertSubject subject;
    bool self;
    const char* userId;
    const char* serverPeerId;
    // Expected from the subject alone: the "alt name only" row has an address in its alternative
    // name and still expects an empty string here.
    const char* email;
    bool client;
  };
  const Case cases[] = {
      {"self-signed: common name", {"alice", "alice@x.test", {}}, true, "alice", "alice", "alice@x.test", true},
      {"issued: e-mail address", {"alice", "alice@x.test", {}}, false, "alice@x.test", "alice", "alice@x.test", true},
      {"issued device", {"dev-1.example", "", {}}, false, "", "dev-1.example", "", false},
      {"issued without common name", {"", "bob@x.test", {}}, false, "bob@x.test", "", "bob@x.test", true},
      {"self-signed without common name", {"", "bob@x.test", {}}, true, "", "", "bob@x.test", true},
      {"same address in subject and alt name", {"carol", "carol@x.test", {"carol@x.test"}}, false,
       "carol@x.test", "carol", "carol@x.test", true},
      {"two different addresses", {"dave", "dave@x.test", {"d2@x.test"}}, false, "dave@x.test", "dave",
       "dave@x.test", false},
      {"alt name only", {"erin", "", {"erin@x.test"}}, false, "", "erin", "", true},
      {"UTF-8 common name", {"Gerät Zürich", "", {}}, true, "Gerät Zürich", "Gerät Zürich", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Ptr x509 = c.self ? selfSigned(c.subject) : issued(c.subject);
    Certificate::Ptr cert = load(x509.get());
    ASSERT_TRUE(cert);
    EXPECT_EQ(c.userId, cert->getUserId());
    EXPECT_EQ(c.serverPeerId, cert->getServerPeerId());
    EXPECT_EQ(c.email, cert->getEmail());
    // The server peer id is expected to be the plain common name, so one column serves both
    // checks.
    EXPECT_EQ(c.serverPeerId, cert->getNID(NID_commonName));
    EXPECT_EQ(c.client, cert->isClient());
    EXPECT_EQ(c.self, cert->isSelfSigned());
    EXPECT_EQ(c.self, cert->verifySelfSigned());
    EXPECT_EQ(Certificate::TYPE_X509, cert->getType());
  }
}

TEST_F(CertificateTest, SelfSignatureIsCheckedNotJustTheNames) {
  // Same subject and issuer name, but signed with a different key.
  CertSubject s{"mallory", "", {}};
  // The public key is keyA_ while keyB_ makes the signature, so the names match but the signature
  // cannot be verified with the key inside.
  X509Ptr forged = test::makeCertificate(s, keyA_, nullptr, keyB_);
  Certificate::Ptr cert = load(forged.get());
  ASSERT_TRUE(cert);
  // isSelfSigned goes by the names and accepts the forgery; verifySelfSigned has to check the
  // signature and refuse it. The CA's own certificate below shows that the check can also succeed.
  EXPECT_TRUE(cert->isSelfSigned());
  EXPECT_FALSE(cert->verifySelfSigned());
  EXPECT_TRUE(Certificate::createFromPemString(test::certToPem(ca_->cert()))->verifySelfSigned());
}

TEST_F(CertificateTest, PemAndDerFormsAgree) {
  X509Ptr x509 = issued({"alice", "alice@x.test", {}});
  const std::vector<uint8_t> der = test::certToDer(x509.get());
  Certificate::Ptr fromPem = load(x509.get());
  // The base64 entry point gets the complete PEM text, including its BEGIN and END lines, not the
  // bare base64 body.
  Certificate::Ptr fromBase64 = Certificate::createFromBase64(test::certToPem(x509.get()));
  Certificate::Ptr fromDer = Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509);
  ASSERT_TRUE(fromPem && fromBase64 && fromDer);
  EXPECT_EQ(der, fromPem->getDER());
  EXPECT_EQ(der, fromBase64->getDER());
  EXPECT_EQ(der, fromDer->getDER());
  EXPECT_TRUE(fromPem->DERcompare(*fromDer));
  EXPECT_EQ(nullptr, fromPem->getPrivateKey());

  // Same bytes, other type: not the same certificate.
  Certificate::Ptr typed = Certificate::createFromDER(der.data(), der.size(), static_cast<Certificate::type_t>(2));
  ASSERT_TRUE(typed);
  EXPECT_EQ(2u, typed->getType());
  EXPECT_FALSE(fromDer->DERcompare(*typed));
  // Subject and key are the same again, yet the comparison covers the whole encoding. The test
  // relies on the CA making two issued certificates differ in some other field.
  EXPECT_FALSE(fromDer->DERcompare(*load(issued({"alice", "alice@x.test", {}}).get())));
}

TEST_F(CertificateTest, DerMustBeExactlyOneCertificate) {
  test::ScopedCaptureLog cap;
  const std::vector<uint8_t> der = test::certToDer(issued({"alice", "", {}}).get());
  startClean(*cap);
  EXPECT_FALSE(Certificate::createFromDER(der.data(), 0, Certificate::TYPE_X509));
  flushLog(*cap);
  EXPECT_EQ(1u, cap->lines().size()) << "length 0 fails without a line";

  std::vector<uint8_t> longer = der;
  // An X.509 parse stops at the end of the structure and leaves later bytes unread, so a
  // successful parse is not enough: the length used has to equal the length given.
  longer.push_back(0);
  EXPECT_FALSE(Certificate::createFromDER(longer.data(), longer.size(), Certificate::TYPE_X509));
  EXPECT_TRUE(cap->waitFor("Can't convert DER --> X509"));

  // Every truncated prefix fails cleanly.
  for (size_t n = 1; n < der.size(); ++n) {
    // ASSERT ends the loop at the first accepted prefix, and the streamed n tells how long that
    // prefix was.
    ASSERT_FALSE(Certificate::createFromDER(der.data(), n, Certificate::TYPE_X509)) << n;
  }
  EXPECT_FALSE(Certificate::createFromDER(nullptr, 10, Certificate::TYPE_X509));
}

TEST_F(CertificateTest, DerThatDoesNotEncodeBackToItselfIsRefused) {
  // The outer signature algorithm's NULL parameter (05 00) made an end-of-contents (00 00):
  // OpenSSL reads it but writes it back as it was meant, so the bytes we would hash in a
  // handshake would not be the bytes the peer sent.
  std::vector<uint8_t> der = test::certToDer(issued({"alice", "", {}}).get());
  const std::vector<uint8_t> nullParam = {0x01, 0x01, 0x0b, 0x05, 0x00};  // ...sha256WithRSAEncryption, NULL
  // The same algorithm identifier also occurs earlier, inside the signed part of the certificate.
  // Searching from the end finds the outer one.
  auto at = std::find_end(der.begin(), der.end(), nullParam.begin(), nullParam.end());
  ASSERT_NE(at, der.end());
  // The unchanged bytes must load first; otherwise the refusal below could have a cause other than
  // the one changed byte.
  ASSERT_TRUE(Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509));
  // Index 3 of the pattern is the 05 tag. Replacing one byte by another keeps all enclosing DER
  // lengths correct, so the structure can still be parsed.
  at[3] = 0x00;
  test::ScopedCaptureLog cap;
  EXPECT_FALSE(Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509));
  EXPECT_TRUE(cap->waitFor("Can't convert DER --> X509"));
}

TEST_F(CertificateTest, UnreadableTextsFailWithTheirLines) {
  test::ScopedCaptureLog cap;
  Log::enableString("crypto.debug", __FILE__, __LINE__);
  EXPECT_FALSE(Certificate::createFromPemString(""));
  EXPECT_TRUE(cap->waitFor("Can't create X509 from pem data: "));
  EXPECT_FALSE(Certificate::createFromBase64(""));
  EXPECT_TRUE(cap->waitFor("No string given as base64"));
  // The certificate itself is good. An empty key text still fails the call instead of giving a
  // certificate without a key.
  EXPECT_FALSE(Certificate::createFromBase64WithKey(test::certToPem(ca_->cert()), "", "pw"));
  EXPECT_FALSE(Certificate::createFromBase64("-----BEGIN CERTIFICATE-----\nnot base64\n"));
  EXPECT_TRUE(cap->waitFor("Can't create X509 from memory BIO from: -----BEGIN CERTIFICATE-----"));
  EXPECT_FALSE(Certificate::createFromPemString(test::keyToPem(keyA_)));
}

TEST_F(CertificateTest, Base64TextEndsAtTheFirstNul) {
  const std::string pem = test::certToPem(ca_->cert());
  std::string withTail = pem;
  withTail.push_back('\0');
  withTail += "garbage that is never read";
  ASSERT_TRUE(Certificate::createFromBase64(withTail));
  // The length argument is needed: built from "\0" alone the string would be empty, and the text
  // after it would load normally.
  EXPECT_FALSE(Certificate::createFromBase64(std::string("\0", 1) + pem));
}

// A key as other writers leave it: PKCS#8 in the clear, or the traditional form with
// encryption headers under password.
std::string otherKeyPem(EVP_PKEY* key, const std::string& password) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // Without a cipher the PKCS#8 writer produces "BEGIN PRIVATE KEY"; the traditional writer with a
  // cipher puts the Proc-Type headers inside the PEM block. PrivateKeysAndPasswords checks for
  // both marks.
  const int written =
      password.empty()
          ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
          : PEM_write_bio_PrivateKey_traditional(
                bio.get(), key, EVP_des_ede3_cbc(),
                reinterpret_cast<const unsigned char*>(password.data()),
                static_cast<int>(password.size()), nullptr, nullptr);
  EXPECT_EQ(1, written);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which has no terminating NUL and goes away with
  // bio, so the bytes are copied out by length before returning.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

TEST_F(CertificateTest, PrivateKeysAndPasswords) {
  X509Ptr x509 = issued({"alice", "alice@x.test", {}});
  const std::string pem = test::certToPem(x509.get());
  const std::string plain = test::keyToPem(keyA_);
  const std::string encrypted = test::keyToPem(keyA_, "s3cret");
  // These searches confirm that the helpers really produced different encodings; without them,
  // several rows of the table could test the same format unnoticed.
  ASSERT_NE(std::string::npos, encrypted.find("BEGIN ENCRYPTED PRIVATE KEY"));
  const std::string pkcs8 = otherKeyPem(keyA_, "");
  ASSERT_NE(std::string::npos, pkcs8.find("BEGIN PRIVATE KEY"));
  const std::string headers = otherKeyPem(keyA_, "s3cret");
  ASSERT_NE(std::string::npos, headers.find("Proc-Type: 4,ENCRYPTED"));
  struct Case {
    const char* name;
    const std::string& key;
    const char* password;
    bool loads;
  };
  // A password given for an unencrypted key is ignored, while an encrypted key needs the exact
  // one: an empty password fails and does not lead to a prompt or a certificate without its key.
  const Case cases[] = {
      {"plain key, empty password", plain, "", true},
      {"plain key, any password", plain, "whatever", true},
      {"encrypted key, right password", encrypted, "s3cret", true},
      {"encrypted key, wrong password", encrypted, "s3cret!", false},
      {"encrypted key, empty password", encrypted, "", false},
      {"plain PKCS#8 key, any password", pkcs8, "whatever", true},
      {"key with encryption headers, right password", headers, "s3cret", true},
      {"key with encryption headers, wrong password", headers, "secret", false},
      {"key with encryption headers, empty password", headers, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both text entry points run on each row, so PEM and base64 loading have to agree on which
    // keys they accept.
    for (int form = 0; form < 2; ++form) {
      Certificate::Ptr cert = form == 0 ? Certificate::createFromPemStringWithKey(pem, c.key, c.password)
                                        : Certificate::createFromBase64WithKey(pem, c.key, c.password);
      ASSERT_EQ(c.loads, static_cast<bool>(cert)) << "form " << form;
      if (cert) {
        ASSERT_NE(nullptr, cert->getPrivateKey());
        EXPECT_TRUE(cert->verifyKey());
      }
    }
  }
}

TEST_F(CertificateTest, KeyMatchAgreesWithTheCommandLine) {
  if (!test::haveOpensslTool()) GTEST_SKIP() << "openssl command-line tool not available";
  X509Ptr x509 = issued({"alice", "alice@x.test", {}}, keyA_);
  const std::string certPath = test::writeFile(file("a.crt"), test::certToPem(x509.get()));
  const std::string own = test::writeFile(file("a.key"), test::keyToPem(keyA_));
  const std::string other = test::writeFile(file("b.key"), test::keyToPem(keyB_));
  int status = 0;
  const std::string certModulus = test::runCommand("openssl x509 -noout -modulus -in " + certPath, status);
  ASSERT_EQ(0, status);
  for (const std::string& keyPath : {own, other}) {
    const std::string keyModulus = test::runCommand("openssl rsa -noout -modulus -in " + keyPath, status);
    ASSERT_EQ(0, status);
    // A key that does not belong to the certificate still loads. Only verifyKey tells the two
    // apart, so a caller that needs a matching pair has to call it.
    Certificate::Ptr cert = Certificate::createFromFileWithKey(certPath, keyPath, "", true);
    ASSERT_TRUE(cert);
    EXPECT_EQ(certModulus == keyModulus, cert->verifyKey()) << keyPath;
  }
  // The loop only requires agreement with the tool and would pass if both keys gave the same
  // answer. This line pins the result for the foreign key.
  EXPECT_FALSE(Certificate::createFromFileWithKey(certPath, other, "", true)->verifyKey());
}

TEST_F(CertificateTest, KeyChecksWithoutAKey) {
  test::ScopedCaptureLog cap;
  Certificate::Ptr cert = load(ca_->cert());
  EXPECT_FALSE(cert->verifyKey());
  EXPECT_TRUE(cap->waitFor("No Private Key found, can't match certificate"));
}

TEST_F(CertificateTest, OnlyRsaKeysAreAccepted) {
  EVPPkeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  BIOPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(1, PEM_write_bio_PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  const std::string ecPem(data, static_cast<size_t>(len));
  EXPECT_FALSE(Certificate::createFromPemStringWithKey(test::certToPem(ca_->cert()), ecPem, ""));

  // An EC certificate does load; the refusal comes later, when its public key is asked for.
  X509Ptr ecCert = test::makeCertificate({"ec", "", {}}, ec.get(), nullptr, nullptr);
  Certificate::Ptr cert = load(ecCert.get());
  ASSERT_TRUE(cert);
  test::ScopedCaptureLog cap;
  EXPECT_FALSE(cert->publicKey());
  EXPECT_TRUE(cap->waitFor("Could not convert EVP_PKEY to RSA"));
}

TEST_F(CertificateTest, PublicKeyIsTheCertificatesOwnAndSeparatelyOwned) {
  X509Ptr x509 = issued({"alice", "", {}}, keyA_);
  // Declared outside the block so that it outlives the certificate. The checks afterwards would
  // use freed memory if publicKey returned a pointer without its own reference.
  EVPPkeyPtr pub;
  {
    Certificate::Ptr cert = load(x509.get());
    pub = cert->publicKey();
  }
  ASSERT_TRUE(pub);
  // EVP_PKEY_eq has negative results for keys it cannot compare, so the test asks for exactly 1
  // and not merely for a non-zero value.
  EXPECT_EQ(1, EVP_PKEY_eq(pub.get(), keyA_));
  EXPECT_EQ(128, EVP_PKEY_get_size(pub.get()));
}

TEST_F(CertificateTest, FilesLoadQuietlyOrWithTheirLines) {
  test::ScopedCaptureLog cap;
  // Trace is switched on before the quiet calls, so their silence comes from the last argument and
  // not from the log level.
  Log::enableString("crypto.trace", __FILE__, __LINE__);
  X509Ptr x509 = issued({"alice", "alice@x.test", {}});
  const std::string certPath = test::writeFile(file("alice.crt"), test::certToPem(x509.get()));
  const std::string keyPath = test::writeFile(file("alice.key"), test::keyToPem(keyA_, "pw"));
  const std::string junkPath = test::writeFile(file("junk.crt"), "not a certificate\n");
  const std::string missing = file("missing.crt");
  startClean(*cap);

  Certificate::Ptr quiet = Certificate::createFromFileWithKey(certPath, keyPath, "pw", true);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->verifyKey());
  EXPECT_FALSE(Certificate::createFromFile(missing, true));
  EXPECT_FALSE(Certificate::createFromFile(junkPath, true));
  EXPECT_FALSE(Certificate::createFromFileWithKey(certPath, file("missing.key"), "", true));
  flushLog(*cap);
  EXPECT_EQ(1u, cap->lines().size()) << "quiet calls log nothing";

  ASSERT_TRUE(Certificate::createFromFile(certPath, false));
  EXPECT_TRUE(cap->waitFor("opening certfile: " + certPath));
  EXPECT_FALSE(Certificate::createFromFile(missing, false));
  EXPECT_TRUE(cap->waitFor("Can't read certificate file: " + missing));
  EXPECT_FALSE(Certificate::createFromFile(junkPath, false));
  EXPECT_TRUE(cap->waitFor("Can't create X509 from file: " + junkPath + " error: "));
  EXPECT_FALSE(Certificate::createFromFileWithKey(certPath, keyPath, "wrong", false));

  // Removes the earlier marker, which would end the next flush at once, and the "error:" lines of
  // the calls above, which the search below would also match.
  cap->clear();
  const std::string missingKey = file("missing.key");
  EXPECT_FALSE(Certificate::createFromFileWithKey(certPath, missingKey, "", false));
  flushLog(*cap);
  const auto lines = cap->lines();
  // The line count serves as "not found", since no index can reach it. The ASSERT_LT checks
  // therefore fail if either line is missing, before the order is compared.
  size_t trace = lines.size(), error = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find("opening keyfile:  " + missingKey) != std::string::npos) trace = i;
    if (lines[i].level == LogMask::ERR && lines[i].text.find("error:") != std::string::npos) error = i;
  }
  ASSERT_LT(trace, lines.size());
  ASSERT_LT(error, lines.size());
  EXPECT_LT(trace, error);
}

TEST_F(CertificateTest, SaveThenLoadGivesTheSameDer) {
  Certificate::Ptr cert = load(issued({"alice", "alice@x.test", {}}).get());
  const std::string path = file("saved.crt");
  ASSERT_TRUE(cert->saveToFile(path));
  Certificate::Ptr back = Certificate::createFromFile(path, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(cert->getDER(), back->getDER());
  EXPECT_TRUE(cert->DERcompare(*back));
  // Saving again replaces the file.
  ASSERT_TRUE(load(ca_->cert())->saveToFile(path));
  EXPECT_EQ(test::certToDer(ca_->cert()), Certificate::createFromFile(path, true)->getDER());

  test::ScopedCaptureLog cap;
  EXPECT_FALSE(cert->saveToFile(file("no-such-dir/saved.crt")));
  EXPECT_TRUE(cap->waitFor("Can't create file BIO: "));
}

TEST_F(CertificateTest, SavedPemAndDerMatchTheCommandLine) {
  if (!test::haveOpensslTool()) GTEST_SKIP() << "openssl command-line tool not available";
  Certificate::Ptr cert = load(issued({"alice", "alice@x.test", {"alice@x.test"}}).get());
  const std::string pemPath = file("c.pem");
  const std::string derPath = file("c.der");
  ASSERT_TRUE(cert->saveToFile(pemPath));
  int status = 0;
  // The tool reads the saved PEM and writes DER by itself, so an error shared by saveToFile and
  // our own loader would show up here.
  test::runCommand("openssl x509 -in " + pemPath + " -outform DER -out " + derPath, status);
  ASSERT_EQ(0, status);
  const std::string der = test::runCommand("cat " + derPath, status);
  EXPECT_EQ(std::string(cert->getDER().begin(), cert->getDER().end()), der);
  const std::string subject = test::runCommand("openssl x509 -in " + pemPath + " -noout -subject -nameopt RFC2253", status);
  EXPECT_NE(std::string::npos, subject.find("CN=alice"));
}

TEST_F(CertificateTest, FingerprintIsTheDigestOfThePublicKey) {
  X509Ptr a1 = issued({"one", "", {}}, keyA_);
  // Subject, e-mail and issuer all differ from a1 and only the key is the same, while b has a1's
  // subject with another key. Together they show that the fingerprint depends on the key alone.
  X509Ptr a2 = selfSigned({"two", "two@x.test", {}}, keyA_);
  X509Ptr b = issued({"one", "", {}}, keyB_);
  Certificate::Ptr c1 = load(a1.get());
  const std::vector<uint8_t> der = test::certToDer(a1.get());
  Certificate::Ptr copy = Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509);
  auto f1 = c1->fingerprint(), fCopy = copy->fingerprint(), f2 = load(a2.get())->fingerprint(),
       fb = load(b.get())->fingerprint();
  ASSERT_TRUE(f1 && fCopy && f2 && fb);
  EXPECT_EQ(*f1, *fCopy);
  EXPECT_EQ(*f1, *f2) << "same key, same fingerprint";
  EXPECT_NE(*f1, *fb);

  if (!test::haveOpensslTool()) GTEST_SKIP() << "openssl command-line tool not available";
  // The subjectPublicKey bits of an RSA key are its PKCS#1 RSAPublicKey.
  const std::string path = test::writeFile(file("fp.crt"), test::certToPem(a1.get()));
  int status = 0;
  const std::string out = test::runCommand(
      "openssl x509 -in " + path + " -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER"
      " | openssl dgst -sha256 -r", status);
  ASSERT_EQ(0, status);
  // With -r the tool prints the digest first and then a file name. SHA-256 has 32 bytes, so the
  // digest is the first 64 hex digits.
  EXPECT_EQ(test::toHex(f1->data(), f1->size()), out.substr(0, 64));
}

TEST_F(CertificateTest, PrintIsTheLibrarysText) {
  Certificate::Ptr cert = load(issued({"alice", "alice@x.test", {}}).get());
  std::ostringstream os;
  os << *cert;
  const std::string text = os.str();
  EXPECT_EQ(0u, text.find("Certificate:"));
  EXPECT_NE(std::string::npos, text.find("Subject: CN=alice"));
  EXPECT_NE(std::string::npos, text.find("Issuer: CN=Test Root CA"));
  EXPECT_NE(std::string::npos, text.find("Public-Key: (1024 bit)"));
}

TEST_F(CertificateTest, InstancesAreTrackedByName) {
  struct Recorder : ObjectTrackerHandler {
    void objectCreated(ObjectTracker* t) override { events.push_back("+" + t->name()); }
    void objectDestroyed(ObjectTracker* t) override { events.push_back("-" + t->name()); }
    std::vector<std::string> events;
  };
  auto recorder = std::make_shared<Recorder>();
  ObjectTrackerSingleton::setHandler(recorder);
  // The temporary pointer is the only owner, so creation and destruction both happen within this
  // statement, while the recorder is installed.
  load(ca_->cert()).reset();
  // The handler is removed before the comparison, so a failed expectation cannot leave it
  // receiving events from later tests.
  ObjectTrackerSingleton::setHandler(nullptr);
  EXPECT_EQ((std::vector<std::string>{"+trelk::Certificate", "-trelk::Certificate"}), recorder->events);
}

}  // namespace
}  // namespace trelk
