/*
 * Ties OpenSSL object types to their own free functions, so that a unique_ptr releases them on
 * every return path; the deleters hold no state and are not called for null.
 */
#pragma once
// Owning handles for the library objects of certificate requests, names, stores and encrypted
// key containers.
#include <memory>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace trelk {

struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct X509NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct P8InfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509AlgorFree {
  void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
};
struct X509SigFree {
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};

typedef std::unique_ptr<X509_REQ, X509ReqFree> X509ReqPtr;
// Only for names the caller owns, such as the result of X509_NAME_dup. X509_get_subject_name
// returns a pointer into the certificate, which would then be freed twice.
typedef std::unique_ptr<X509_NAME, X509NameFree> X509NamePtr;
typedef std::unique_ptr<X509_STORE, X509StoreFree> X509StorePtr;
// Freeing the context does not free the store it was initialised with; that store must outlive it.
typedef std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> X509StoreCtxPtr;
typedef std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoFree> P8InfoPtr;
typedef std::unique_ptr<X509_ALGOR, X509AlgorFree> X509AlgorPtr;
typedef std::unique_ptr<X509_SIG, X509SigFree> X509SigPtr;

}  // namespace trelk
