/*
 * Keeps a list of trusted roots behind one mutex and checks certificates against it. The methods
 * hold the lock for their whole body, so insertions, replacements and verifications follow one
 * another, and getAllCerts hands out a snapshot that later changes to the list do not touch.
 */
#include "crypto/certificate_root_store.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "base/log.h"
#include "crypto/x509_handles.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {

CertificateRootStore::CertificateRootStore() : tracker_("trelk::CertificateRootStore") {}

bool CertificateRootStore::insert(std::shared_ptr<Certificate>& cert) {
  std::lock_guard<std::mutex> lock(mutex_);
  roots_.push_back(cert);
  return true;
}

bool CertificateRootStore::replaceAll(std::vector<std::shared_ptr<Certificate>> certs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old list leaves in the parameter and is destroyed after the lock has been released.
  roots_.swap(certs);
  return true;
}

std::vector<std::shared_ptr<Certificate>> CertificateRootStore::getAllCerts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return roots_;
}

bool CertificateRootStore::verify(const std::shared_ptr<Certificate>& cert) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cert) {
    TLOG_ERROR << "Tried to verify null cert";
    return false;
  }
  // A fresh library store per call, so the check always sees the current list.
  X509StorePtr store(X509_STORE_new());
  // Declared after the store, so it is freed first: the context refers to the store it was set up
  // with.
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) {
    TLOG_ERROR << "Can't create certificate store: " << opensslErrorText();
    return false;
  }
  for (const std::shared_ptr<Certificate>& root : roots_) {
    // A duplicate root is refused by the library and simply stays out.
    (void)X509_STORE_add_cert(store.get(), root->getX509());
  }
  // Errors from refused roots are dropped here, so that the text logged below belongs to the
  // context itself.
  ERR_clear_error();
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert->getX509(), nullptr) != 1) {
    TLOG_ERROR << "Can't create certificate store context: " << opensslErrorText();
    return false;
  }
  if (X509_verify_cert(ctx.get()) == 1) {
    TLOG_INFO << "Certificate verified";
    return true;
  }
  ERR_clear_error();
  char subject[256] = {0};
  // May be null; subject then stays the empty string.
  X509* failed = X509_STORE_CTX_get_current_cert(ctx.get());
  if (failed != nullptr) {
    X509_NAME_oneline(X509_get_subject_name(failed), subject, sizeof subject);
  }
  const int error = X509_STORE_CTX_get_error(ctx.get());
  TLOG_ERROR << subject << " error " << error << " at depth " << X509_STORE_CTX_get_error_depth(ctx.get())
             << " lookup: " << X509_verify_cert_error_string(error);
  return false;
}

}  // namespace trelk
