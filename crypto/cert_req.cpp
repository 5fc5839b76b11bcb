#include "crypto/cert_req.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>

#include "base/log.h"
#include "crypto/x509_handles.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {
namespace {

constexpr int kRequestKeyBits = 1024;

}  // namespace

CertReq::CertReq(const std::string& email, std::string& csrPem, int) {
  key_ = OpenSSLUtil::generateRsaPkey(kRequestKeyBits);
  if (!key_) {
    TLOG_ERROR << "Can't create pkey";
    return;
  }
  X509ReqPtr req(X509_REQ_new());
  if (!req) {
    TLOG_ERROR << "Can't create request";
    return;
  }
  if (!makeReq(req.get(), key_.get(), email, 0, 0, MBSTRING_UTF8)) {
    TLOG_ERROR << "Can't make request";
    return;
  }
  if (X509_REQ_sign(req.get(), key_.get(), EVP_sha1()) <= 0) {
    (void)opensslErrorText();
    TLOG_ERROR << "Can't sign locally";
    return;
  }
  BIOPtr mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_X509_REQ(mem.get(), req.get()) != 1) {
    (void)opensslErrorText();
    TLOG_ERROR << "Can't make request";
    return;
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(mem.get(), &data);
  csrPem.assign(data, static_cast<size_t>(len));
  TLOG_DEBUG << "Created certificate request: \n" << csrPem;
  ok_ = true;
}

bool CertReq::makeReq(X509_REQ* req, EVP_PKEY* pkey, const std::string& email, int, int, unsigned long type) {
  if (X509_REQ_set_version(req, 0) != 1) {
    TLOG_ERROR << "Can't set version";
    return false;
  }
  X509NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "emailAddress", static_cast<int>(type),
                                 reinterpret_cast<const unsigned char*>(email.data()), static_cast<int>(email.size()),
                                 -1, 0) != 1 ||
      X509_REQ_set_subject_name(req, name.get()) != 1) {
    (void)opensslErrorText();
    return false;
  }
  if (X509_REQ_set_pubkey(req, pkey) != 1) {
    TLOG_ERROR << "Can't set pubkey";
    return false;
  }
  TLOG_DEBUG << "Success making requests";
  return true;
}

}  // namespace trelk
