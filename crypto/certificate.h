#pragma once
// An X.509 certificate, optionally with the RSA private key that belongs to it. Made only by the
// factories below and shared read-only through std::shared_ptr; an empty pointer is a factory's
// failure result. Nothing changes a certificate after construction.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/openssl_util.h"
#include "util/object_tracker.h"

namespace trelk {

class Certificate : public std::enable_shared_from_this<Certificate> {
 public:
  enum type_t : uint32_t { TYPE_X509 = 1 };
  typedef std::shared_ptr<Certificate> Ptr;

  // PEM text of one certificate; the key factories add a PEM private key (PKCS#1 or PKCS#8,
  // encrypted or not) that must be an RSA key. An unencrypted key loads whatever the password.
  static Ptr createFromPemString(const std::string& pem);
  static Ptr createFromPemStringWithKey(const std::string& pem, const std::string& keyPem,
                                        const std::string& password);
  // PEM files; quiet suppresses every log line of the call.
  static Ptr createFromFile(const std::string& path, bool quiet);
  static Ptr createFromFileWithKey(const std::string& certPath, const std::string& keyPath,
                                   const std::string& password, bool quiet);
  // The same PEM texts, read up to their first NUL; an empty text is a failure of its own.
  static Ptr createFromBase64(const std::string& pem);
  static Ptr createFromBase64WithKey(const std::string& pem, const std::string& keyPem,
                                     const std::string& password);
  // Exactly len bytes of DER; trailing bytes fail.
  static Ptr createFromDER(const uint8_t* data, uint64_t len, type_t type);

  Certificate(X509Ptr x509, EVPPkeyPtr key, type_t type);
  virtual ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // Self-signed: the subject's common name; otherwise its e-mail address.
  const std::string& getUserId() const { return userId_; }
  // The subject's common name.
  const std::string& getServerPeerId() const { return serverPeerId_; }
  std::string getEmail() const;
  // The first subject attribute with this NID as UTF-8; empty when absent.
  std::string getNID(int nid) const;

  type_t getType() const { return type_; }
  const std::vector<uint8_t>& getDER() const { return der_; }
  // Still owned by the certificate; the key is null for certificates without one.
  X509* getX509() const { return x509_.get(); }
  EVP_PKEY* getPrivateKey() const { return key_.get(); }

  bool isSelfSigned() const;
  bool verifySelfSigned() const;
  bool verifyKey() const;
  bool isClient() const;
  // The certificate's RSA public key, owned by the caller; empty when absent or not RSA.
  EVPPkeyPtr publicKey() const;
  // SHA-256 over the subjectPublicKey bits (the PKCS#1 RSAPublicKey).
  std::optional<std::array<uint8_t, 32>> fingerprint() const;
  bool saveToFile(const std::string& path) const;
  // Same type and byte-identical DER.
  bool DERcompare(const Certificate& other) const;
  // Recomputes the stored DER from the X.509 object; false, DER empty, when that fails.
  bool DERFromX509();

 private:
  ObjectTracker tracker_;
  std::string userId_;
  std::string serverPeerId_;
  type_t type_;
  std::vector<uint8_t> der_;
  // Declared in this order so that the key is released before the certificate.
  X509Ptr x509_;
  EVPPkeyPtr key_;
};

// The library's text form of the certificate; nothing without an X.509 object.
std::ostream& operator<<(std::ostream& os, const Certificate& cert);

}  // namespace trelk
