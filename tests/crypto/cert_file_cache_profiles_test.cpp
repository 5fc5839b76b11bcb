#include <sys/stat.h>

#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/cert_file_cache.h"
#include "crypto/cert_lists.h"
#include "crypto/cert_req.h"
#include "crypto/certificate_store.h"
#include "crypto/x509_handles.h"
#include "support/cert_store_fixture.h"
#include "util/file_utils.h"
#include "util/trelk_events.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;
using test::CertSubject;

X509ReqPtr parseRequest(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

std::string fileText(const std::string& path) {
  std::string text;
  (void)readFile(path, text);
  return text;
}

std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

int fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class ProfileFilesTest : public test::CertStoreFixture {
 protected:
  void SetUp() override {
    CertStoreFixture::SetUp();
    store_ = std::make_unique<CertificateStore>(root());
    ASSERT_TRUE(store_->isInitialized());
  }
  static void requireOpenssl() {
    if (!test::haveOpensslTool()) GTEST_SKIP() << "openssl command-line tool not available";
  }
  // Runs openssl with args; its standard output, status in status.
  static std::string openssl(const std::string& args, int& status) { return test::runCommand("openssl " + args, status); }

  std::unique_ptr<CertificateStore> store_;
};

TEST_F(ProfileFilesTest, SelfSignedProfileFilesAndKeyFormat) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  CertListUser users(*store_, true);
  ASSERT_EQ(CertFileCache::OK, users.createSelfSignedKeyPair("", "a@b.c", "s3cret-pw", 1));
  const std::string keyPath = path("users/a_at_b.c.key");
  const std::string certPath = path("users/a_at_b.c.crt");
  ASSERT_TRUE(fs::is_regular_file(certPath));
  const std::string keyPem = fileText(keyPath);
  EXPECT_EQ(0, keyPem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  EXPECT_EQ(0600, fileMode(keyPath));
  flushLog(*cap);
  for (const test::CaptureLog::Line& line : cap->lines()) {
    EXPECT_EQ(std::string::npos, line.text.find("s3cret-pw")) << line.text;
  }

  // Read back through a new list, as a login does.
  CertListUser again(*store_, true);
  int error = -1;
  Certificate::Ptr cert = again.getCertificate("a@b.c", "s3cret-pw", error, true);
  ASSERT_TRUE(cert) << error;
  EXPECT_TRUE(cert->verifyKey());
  EXPECT_TRUE(cert->verifySelfSigned());
  EXPECT_TRUE(cert->isClient());
  EXPECT_EQ("a@b.c", cert->getUserId());
  EXPECT_EQ("a@b.c", cert->getServerPeerId());
  X509* x509 = cert->getX509();
  EXPECT_EQ(0, X509_get_version(x509));
  EXPECT_EQ(1, ASN1_INTEGER_get(X509_get0_serialNumber(x509)));
  EXPECT_EQ(1024, EVP_PKEY_get_bits(X509_get0_pubkey(x509)));
  EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(x509));
  EXPECT_EQ(1, X509_NAME_entry_count(X509_get_subject_name(x509)));
  struct Time {
    const ASN1_TIME* time;
    const char* text;
  };
  for (const Time& t : {Time{X509_get0_notBefore(x509), "20100101000000Z"},
                        Time{X509_get0_notAfter(x509), "20370101000000Z"}}) {
    EXPECT_EQ(V_ASN1_GENERALIZEDTIME, ASN1_STRING_type(t.time));
    EXPECT_EQ(t.text, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t.time)),
                                  static_cast<size_t>(ASN1_STRING_length(t.time))));
  }
  EXPECT_FALSE(again.getCertificate("a@b.c", "wrong", error, true));
  EXPECT_EQ(Event::CERT_INVALID_PSW, error);
}

// The key file as another implementation reads it.
TEST_F(ProfileFilesTest, KeyFileMatchesTheOpensslTool) {
  requireOpenssl();
  CertListUser users(*store_, true);
  ASSERT_EQ(CertFileCache::OK, users.createSelfSignedKeyPair("", "a@b.c", "pw", 0));
  const std::string key = shellQuoted(path("users/a_at_b.c.key"));
  int status = -1;
  (void)openssl("pkey -in " + key + " -passin pass:pw -noout", status);
  EXPECT_EQ(0, status);
  for (const char* wrong : {"pass:wrong", "pass:"}) {
    (void)openssl("pkey -in " + key + " -passin " + wrong + " -noout", status);
    EXPECT_NE(0, status) << wrong;
  }
  const std::string parsed = openssl("asn1parse -in " + key, status);
  ASSERT_EQ(0, status);
  std::istringstream lines(parsed);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_GE(rows.size(), 10u) << parsed;
  // PBES2 { PBKDF2 { salt, iterations } , des-ede3-cbc { iv } }, with no PRF: HMAC-SHA1.
  EXPECT_NE(std::string::npos, rows[2].find(":PBES2")) << parsed;
  EXPECT_NE(std::string::npos, rows[5].find(":PBKDF2")) << parsed;
  EXPECT_NE(std::string::npos, rows[7].find("l=   8 prim: OCTET STRING")) << parsed;
  EXPECT_NE(std::string::npos, rows[8].find("prim: INTEGER           :0800")) << parsed;
  EXPECT_NE(std::string::npos, rows[10].find(":des-ede3-cbc")) << parsed;
  EXPECT_EQ(std::string::npos, parsed.find("hmacWith")) << parsed;
}

TEST_F(ProfileFilesTest, SelfSignedRefusals) {
  CertListUser users(*store_, true);
  EXPECT_EQ(CertFileCache::EMPTY_PASSWORD, users.createSelfSignedKeyPair("", "a@b.c", "", 1));
  EXPECT_EQ(CertFileCache::NO_SUBJECT, users.createSelfSignedKeyPair("", "", "pw", 1));
  EXPECT_TRUE(fs::is_empty(path("users")));

  put("users/a_at_b.c.key", "old key");
  put("users/a_at_b.c.crt", "old cert");
  ::chmod(path("users/a_at_b.c.key").c_str(), 0644);
  EXPECT_EQ(CertFileCache::ALREADY_EXISTS, users.createSelfSignedKeyPair("", "a@b.c", "pw", 0));
  EXPECT_EQ("old key", fileText(path("users/a_at_b.c.key")));
  EXPECT_EQ("old cert", fileText(path("users/a_at_b.c.crt")));

  // Overwriting replaces both, and a key file that was readable by others is no longer.
  EXPECT_EQ(CertFileCache::OK, users.createSelfSignedKeyPair("", "a@b.c", "pw", 1));
  EXPECT_NE("old key", fileText(path("users/a_at_b.c.key")));
  EXPECT_NE("old cert", fileText(path("users/a_at_b.c.crt")));
  EXPECT_EQ(0600, fileMode(path("users/a_at_b.c.key")));
  EXPECT_EQ(CertFileCache::OK, users.createSelfSignedKeyPair("named", "a@b.c", "pw", 0));
  EXPECT_TRUE(fs::is_regular_file(path("users/named.crt")));
}

TEST_F(ProfileFilesTest, UnwritableTargetLeavesNothingBehind) {
  CertListUser users(*store_, true);
  // A folder where the certificate should go: the key written first is removed again.
  fs::create_directories(path("users/a_at_b.c.crt/inside"));
  EXPECT_EQ(CertFileCache::FAILED, users.createSelfSignedKeyPair("", "a@b.c", "pw", 1));
  EXPECT_FALSE(fs::exists(path("users/a_at_b.c.key")));
  EVPPkeyPtr key = test::makeRsaKey();
  EXPECT_EQ(CertFileCache::FAILED, CertFileCache::writePrivateKey(path("nowhere/x.key"), "pw", key.get()));
  EXPECT_EQ(CertFileCache::FAILED, CertFileCache::writePrivateKey(path("users/empty.key"), "", key.get()));
  EXPECT_FALSE(fs::exists(path("users/empty.key")));
}

TEST_F(ProfileFilesTest, RequestsNeedAKeyedList) {
  CertListUser keyless(*store_, false);
  std::string csr;
  EXPECT_EQ(CertFileCache::KEYS_NOT_SUPPORTED, keyless.createCsr("", "a@b.c", "pw", 1, csr));
  EXPECT_EQ(CertFileCache::KEYS_NOT_SUPPORTED, keyless.cleanupCsr("", "a@b.c"));
  CertListUser users(*store_, true);
  EXPECT_EQ(CertFileCache::EMPTY_PASSWORD, users.createCsr("", "a@b.c", "", 1, csr));
  EXPECT_EQ(CertFileCache::INVALID_ID, users.createCsr("", "", "pw", 1, csr));
  put("users/a_at_b.c.key", "existing");
  EXPECT_EQ(CertFileCache::ALREADY_EXISTS, users.createCsr("", "a@b.c", "pw", 0, csr));
  EXPECT_TRUE(csr.empty());
}

TEST_F(ProfileFilesTest, RequestSignedByTheCaBecomesAProfile) {
  requireOpenssl();
  CertListUser users(*store_, true);
  std::string csr;
  ASSERT_EQ(CertFileCache::OK, users.createCsr("", "a@b.c", "pw", 1, csr));
  EXPECT_TRUE(fs::is_regular_file(path("users/a_at_b.c.tpk")));
  EXPECT_FALSE(fs::exists(path("users/a_at_b.c.key")));
  EXPECT_EQ(0600, fileMode(path("users/a_at_b.c.tpk")));

  X509ReqPtr req = parseRequest(csr);
  ASSERT_TRUE(req) << csr;
  EXPECT_EQ(0, X509_REQ_get_version(req.get()));
  EXPECT_EQ(NID_sha1WithRSAEncryption, X509_REQ_get_signature_nid(req.get()));
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(1, X509_NAME_entry_count(subject));
  EXPECT_EQ(NID_pkcs9_emailAddress, OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))));
  EXPECT_EQ(0, X509_REQ_get_attr_count(req.get()));
  EXPECT_EQ(1024, EVP_PKEY_get_bits(X509_REQ_get0_pubkey(req.get())));

  const std::string csrPath = test::writeFile(path("req.pem"), csr);
  int status = -1;
  const std::string text = openssl("req -in " + shellQuoted(csrPath) + " -noout -verify -text", status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, text.find("sha1WithRSAEncryption")) << text;
  EXPECT_NE(std::string::npos, text.find("emailAddress")) << text;

  // The pending key matches the request: signed by the CA, it becomes the profile's key.
  ca_->writeFiles(path("ca.crt"), path("ca.key"));
  const std::string signedPem = openssl("x509 -req -in " + shellQuoted(csrPath) + " -CA " + shellQuoted(path("ca.crt")) +
                                            " -CAkey " + shellQuoted(path("ca.key")) + " -set_serial 7 -days 30 -sha256",
                                        status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(CertFileCache::OK, users.saveCert("", signedPem, false));
  EXPECT_TRUE(fs::is_regular_file(path("users/a_at_b.c.crt")));
  EXPECT_TRUE(fs::is_regular_file(path("users/a_at_b.c.key")));
  EXPECT_FALSE(fs::exists(path("users/a_at_b.c.tpk")));
  EXPECT_EQ(0600, fileMode(path("users/a_at_b.c.key")));

  CertListUser again(*store_, true);
  int error = -1;
  Certificate::Ptr cert = again.getCertificate("a@b.c", "pw", error, true);
  ASSERT_TRUE(cert) << error;
  EXPECT_TRUE(cert->verifyKey());
  EXPECT_FALSE(cert->isSelfSigned());

  EXPECT_EQ(CertFileCache::ALREADY_EXISTS, users.saveCert("", signedPem, false));
  // Overwriting without a pending key (a certificate for an identity that was not requested):
  // the profile already there stays as it was.
  const std::string before = fileText(path("users/a_at_b.c.crt"));
  EXPECT_EQ(CertFileCache::PENDING_KEY_RENAME_FAILED, users.saveCert("", signedPem, true));
  EXPECT_EQ(before, fileText(path("users/a_at_b.c.crt")));
  EXPECT_TRUE(fs::is_regular_file(path("users/a_at_b.c.key")));
  fs::remove(path("users/a_at_b.c.crt"));
  EXPECT_EQ(CertFileCache::PENDING_KEY_RENAME_FAILED, users.saveCert("", signedPem, true));
  EXPECT_FALSE(fs::exists(path("users/a_at_b.c.crt")));
  EXPECT_EQ(CertFileCache::FAILED, users.saveCert("", "not a certificate", true));
}

TEST_F(ProfileFilesTest, RequestKeyStraightToTheProfile) {
  CertListUser users(*store_, true);
  std::string csr;
  ASSERT_EQ(CertFileCache::OK, users.createCsr("dev", "a@b.c", "pw", 5, csr));
  EXPECT_TRUE(fs::is_regular_file(path("users/dev.key")));
  EXPECT_FALSE(fs::exists(path("users/dev.tpk")));
  EXPECT_EQ(0, fileText(path("users/dev.key")).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
}

TEST_F(ProfileFilesTest, CleanupRemovesThePendingKeyOnly) {
  test::ScopedCaptureLog cap;
  logAll(*cap);
  CertListUser users(*store_, true);
  EXPECT_EQ(CertFileCache::PENDING_KEY_REMOVE_FAILED, users.cleanupCsr("", "a@b.c"));
  EXPECT_TRUE(cap->waitFor("Error (system:0) deleting temporary private key file: " +
                           quoted(path("users/a_at_b.c.tpk"))));
  std::string csr;
  ASSERT_EQ(CertFileCache::OK, users.createCsr("", "a@b.c", "pw", 1, csr));
  put("users/a_at_b.c.key", "kept");
  EXPECT_EQ(CertFileCache::OK, users.cleanupCsr("", "a@b.c"));
  EXPECT_FALSE(fs::exists(path("users/a_at_b.c.tpk")));
  EXPECT_EQ("kept", fileText(path("users/a_at_b.c.key")));
  EXPECT_EQ(CertFileCache::INVALID_ID, users.cleanupCsr("", ""));
}

TEST(CertReqTest, MakesASignedRequestForTheAddress) {
  std::string csr;
  CertReq req("x@y.z", csr);
  ASSERT_TRUE(req.ok());
  ASSERT_NE(nullptr, req.key());
  X509ReqPtr parsed = parseRequest(csr);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(1, X509_REQ_verify(parsed.get(), req.key()));
  EXPECT_EQ(0, csr.find("-----BEGIN CERTIFICATE REQUEST-----"));
}

}  // namespace
}  // namespace trelk
