#pragma once
// The crypto state of one peer connection: the 16-bit algorithm codes of the connect handshake
// and of the data phase, the own and the peer's certificates, the handshake's key material and
// the data cipher built from it. Offers the RSA block operations of handshake messages, the
// shared-key encryption and integrity tail of data packets and the key derivation of local
// pre-shared-key connections. Key material is never logged.
//
// No lock: one thread at a time (the connect actor, or the framing under its mutex).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gsl/span>

#include "crypto/certificate.h"
#include "crypto/secret_key.h"
#include "crypto/shared_key_crypto_aes.h"
#include "crypto/shared_key_handshake.h"
#include "util/object_tracker.h"

namespace trelk {

class CryptoContext {
 public:
  // The low two bits give the kind (1 sign, 2 encrypt, 3 keyed hash); bit 3 marks data codes.
  enum code_t : uint32_t {
    SIGN_W_NULL = 1,
    CRYPT_W_NULL = 2,
    HASH_SUM = 3,
    CRYPT_W_NULL_DATA = 10,
    SIGN_W_PRIVATE_PKCS1 = 21,
    CRYPT_W_PUBLIC_PKCS1 = 22,
    CRYPT_W_PUBLIC_OAEP = 38,
    HASH_SHA1 = 259,
    HASH_HMAC_SHA1 = 515,
    HASH_HMAC_SHA256 = 771,    // keyed hashes only; not a valid context code
    CRYPT_W_BF_HMAC_SHA1 = 4618,  // lengths only: every data operation refuses it
    CRYPT_W_AES_CBC_HMAC_SHA256 = 8970,
  };
  typedef boost::shared_ptr<CryptoContext> Ptr;
  typedef gsl::span<const uint8_t> span;

  // Every RSA key is 1024 bits.
  static constexpr size_t RSA_BLOCK = 128;
  static constexpr size_t PKCS1_CHUNK = 116;
  static constexpr size_t OAEP_CHUNK = 86;

  static bool valid(code_t code);
  // Length of the integrity tail of a data code; 0 for other codes.
  static size_t verificationLength(code_t code);
  // Length of the protected form of n plaintext bytes; 0 for codes without a rule.
  static size_t requiredLength(code_t code, size_t n);
  // The code's name, "UNKNOWN" for a code that is not valid.
  static const char* codeName(code_t code);

  static Ptr create();
  // A context in the null data mode.
  static Ptr createNullCrypto();

  ~CryptoContext();
  CryptoContext(const CryptoContext&) = delete;
  CryptoContext& operator=(const CryptoContext&) = delete;

  // True selects the null handshake (no signature, no encryption, byte-sum hash).
  void setHandshakeMode(bool nullMode);
  // Accepts the three data codes; any other is refused with an error and changes nothing.
  void setDataMode(code_t code);

  // RSA block operations. Each returns the bytes written to out, or -1 after one error line.
  // Encryption fills out with one 128-byte block per chunk and succeeds only when outLen is
  // exactly requiredLength(code, inLen); decryption takes whole 128-byte blocks.
  [[nodiscard]] int encryptWithPrivateKey(code_t code, const uint8_t* in, size_t inLen, uint8_t* out,
                            size_t outLen);
  // With the remote certificate, or the unconfirmed one while none is accepted.
  [[nodiscard]] int decryptWithRemotePublicKey(code_t code, const uint8_t* in, size_t inLen, uint8_t* out,
                                 size_t outLen);
  [[nodiscard]] int encryptWithPublicKey(code_t code, const uint8_t* in, size_t inLen, uint8_t* out,
                           size_t outLen);
  [[nodiscard]] int decryptWithPrivateKey(code_t code, const uint8_t* in, size_t inLen, uint8_t* out,
                            size_t outLen);

  // The own certificate is present with its matching private key; with withRemote also the
  // remote certificate is present. Only warns and answers; changes nothing.
  [[nodiscard]] bool verify(bool withRemote);
  [[nodiscard]] bool isServer(bool withRemote);
  // verify() and the own certificate is a client certificate.
  [[nodiscard]] bool isClient(bool withRemote);
  // Signs and encrypts a test pattern with the certificate's keys and reads it back.
  [[nodiscard]] static bool verifyCertificate(std::shared_ptr<Certificate> cert);

  // Data cipher from secretKey for the current data code. True for the null data mode; false for
  // a code without a cipher or when the key material does not suffice.
  [[nodiscard]] bool initSharedKey(bool client);
  // The key material length the handshake completes secretKey to.
  size_t requiredKeyLength() const;

  // Pre-shared-key derivation of local connections; each sets the data code to the AES scheme
  // and builds its cipher. (text, key) and the handshake reduce to (A, B):
  //   X = HMAC-SHA256(key A, data B), material = prf+ HMAC-SHA256 (X, A) cut to 96 bytes.
  [[nodiscard]] bool initUtrelkSharedKey(bool client, const std::string& text, const std::array<uint8_t, 16>& key);
  [[nodiscard]] bool initUtrelkSharedKey(bool client, span A, span B);
  [[nodiscard]] bool initUtrelkSharedKey(bool client, span material);
  [[nodiscard]] bool initUtrelkSharedKey(bool client, const SharedKeyHandshake& handshake);

  // Data-phase operations; callers pass dataCode. Empty results and -1 are failures.
  [[nodiscard]] std::shared_ptr<std::vector<uint8_t>> encryptWithSharedKey(code_t code, const uint8_t* data,
                                                             size_t len);
  [[nodiscard]] std::shared_ptr<std::vector<uint8_t>> decryptWithSharedKey(code_t code, const uint8_t* data,
                                                             size_t len);
  // Writes the tail over the last bytes of a whole encoded packet; its length, or -1.
  [[nodiscard]] int insertSharedIntegrity(code_t code, uint8_t* buf, size_t len);
  // Checks the tail of a whole received packet in constant time; its length, or -1.
  [[nodiscard]] int verifySharedIntegrity(code_t code, const uint8_t* buf, size_t len);

  ObjectTracker tracker;
  code_t signSPAttach = SIGN_W_PRIVATE_PKCS1;
  code_t signSPConnect = SIGN_W_PRIVATE_PKCS1;
  code_t cryptSPConnect = CRYPT_W_PUBLIC_PKCS1;
  code_t hashCode = HASH_HMAC_SHA1;
  code_t dataCode = CRYPT_W_BF_HMAC_SHA1;
  // Set by a peer that passes CRYPTO payloads on without decrypting them; never by this client.
  bool forwarder = false;
  // Assigned directly by their users: the own certificate with its key, the peer's accepted
  // certificate, and a received certificate waiting to be checked against the root store.
  std::shared_ptr<Certificate> localCertificate;
  std::shared_ptr<Certificate> remoteCertificate;
  std::shared_ptr<Certificate> unconfirmedCertificate;
  // Filled by the handshake.
  SecretKey secretKey;
  std::shared_ptr<SharedKeyCrypto> sharedKeyCrypto;

 private:
  CryptoContext();
};

// The handshake codes and the certificates; never the hash or data code or any key material.
std::ostream& operator<<(std::ostream& os, const CryptoContext& context);

}  // namespace trelk
