/*
 * Runs the RSA, shared-key and byte-sum operations, each picked by a code, with the certificates
 * and keys held in the context. The four RSA methods share one path: ownPrivateKey or
 * peerPublicKey checks the arguments and finds the key, keyContext prepares it, and encryptBlocks
 * or decryptBlocks works through the data in 128-byte blocks, returning a byte count or -1. The
 * AES operations need a successful initUtrelkSharedKey first, since they work through
 * sharedKeyCrypto and give null or -1 while it is empty. Temporary copies of key material are
 * wiped before they are released.
 */
#include "crypto/crypto_context.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "base/log.h"
#include "crypto/openssl_util.h"
#include "crypto/prf.h"
#include "util/big_endian.h"
#include "util/buffer.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {
namespace {

constexpr size_t PSK_MATERIAL_SIZE = 96;
constexpr size_t AES_KEY_LENGTH = 96;
constexpr size_t DEFAULT_KEY_LENGTH = 72;
constexpr size_t BYTE_SUM_SIZE = 2;

bool present(const std::shared_ptr<Certificate>& cert) {
  return cert && (!cert->getDER().empty() || cert->getX509() != nullptr);
}

// Division rounded up: with chunk 100, n = 200 gives (200 + 99) / 100 = 2 and n = 201 gives 3.
// Zero bytes need zero blocks.
size_t blocksOf(size_t n, size_t chunk) { return (n + chunk - 1) / chunk; }

// Adds the bytes and keeps the low 16 bits: FF FF 02 gives 0x0200. A wrap of the 32-bit sum on
// huge input does not alter them, since 2^32 is a multiple of 2^16.
uint16_t byteSum(const uint8_t* buf, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i < len; ++i) {
    sum += buf[i];
  }
  return static_cast<uint16_t>(sum & 0xFFFF);
}

// OPENSSL_cleanse is not optimised away, as a plain memset just before release may be. The vector
// keeps its size; its bytes are cleared.
void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) {
    OPENSSL_cleanse(v.data(), v.size());
  }
}

// One RSA primitive over a prepared key context: (ctx, out, &outLen, in, inLen) -> 1 on success.
typedef int (*RsaPrimitive)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// A key context set up for one primitive with the given padding; empty after an error line.
EVPPkeyCtxPtr keyContext(EVP_PKEY* key, int (*initOp)(EVP_PKEY_CTX*), int padding) {
  EVPPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The padding can be set only after the init call has fixed the operation, so the order of the
  // two matters.
  if (!ctx || initOp(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) {
    TLOG_ERROR << opensslErrorText();
    return EVPPkeyCtxPtr();
  }
  return ctx;
}

// The arguments of a block operation; encryption also needs room for the whole protected form.
bool verifyParams(CryptoContext::code_t code, const uint8_t* in, size_t inLen, const uint8_t* out,
                  size_t outLen, bool encrypt) {
  if (in == nullptr || inLen == 0 || out == nullptr || outLen == 0) {
    TLOG_ERROR << "Buffers must be nonzero";
    return false;
  }
  // Results are ints: no handshake message comes near this.
  if (inLen > static_cast<size_t>(INT_MAX) || outLen > static_cast<size_t>(INT_MAX)) {
    TLOG_ERROR << "Buffers too large: " << inLen << " " << outLen;
    return false;
  }
  // requiredLength returns 0 for a code it does not handle; inLen is nonzero by now, so 0 cannot
  // mean empty input. For decryption the recovered size is unknown beforehand, so here the input
  // merely has to be whole blocks, and decryptBlocks checks the room block by block.
  if (encrypt) {
    const size_t required = CryptoContext::requiredLength(code, inLen);
    if (required == 0) {
      TLOG_ERROR << "Algorithm not supported: " << code;
      return false;
    }
    if (required > outLen) {
      TLOG_ERROR << "Resultbuffer too small: " << outLen << ", required: " << required;
      return false;
    }
  } else if (inLen % CryptoContext::RSA_BLOCK != 0) {
    TLOG_ERROR << "Can only en/decrypt buffers of size n*" << CryptoContext::RSA_BLOCK
               << " bytes, this is " << inLen;
    return false;
  }
  return true;
}

bool keySizeOk(EVP_PKEY* key, const char* label) {
  // A key that is not RSA counts as size 0 and fails the same test. 128 bytes means a 1024-bit
  // modulus, on which the fixed block arithmetic of this code rests.
  const int size = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_get_size(key) : 0;
  if (size != static_cast<int>(CryptoContext::RSA_BLOCK)) {
    TLOG_ERROR << label << size << ", it must be " << CryptoContext::RSA_BLOCK;
    return false;
  }
  return true;
}

// Chunks of at most `chunk` bytes, one 128-byte block each. Succeeds only when the whole input
// went out and filled out exactly.
int encryptBlocks(EVP_PKEY_CTX* ctx, RsaPrimitive primitive, size_t chunk, const char* name,
                  const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  size_t inPos = 0;
  size_t outPos = 0;
  for (size_t i = 1; inPos < inLen; ++i) {
    if (i > 1) {
      TLOG_WARN << "Multibuffer " << name << ": " << i;
    }
    if (outPos + CryptoContext::RSA_BLOCK > outLen) {
      TLOG_ERROR << "Result buffer is too small in " << name << ": "
                 << outPos + CryptoContext::RSA_BLOCK << ">" << outLen;
      return -1;
    }
    const size_t take = std::min(chunk, inLen - inPos);
    // Goes in as the room available and comes back as the bytes written; anything but a full block
    // would shift the blocks after it.
    size_t written = CryptoContext::RSA_BLOCK;
    if (primitive(ctx, out + outPos, &written, in + inPos, take) != 1 ||
        written != CryptoContext::RSA_BLOCK) {
      TLOG_ERROR << opensslErrorText();
      return -1;
    }
    inPos += take;
    outPos += CryptoContext::RSA_BLOCK;
  }
  // The output length has to match exactly. One chunk of input with outLen 256 fills 128 bytes and
  // returns -1, although the room was sufficient, so the length to pass is the one requiredLength
  // gives.
  if (inPos != inLen || outPos != outLen) {
    TLOG_ERROR << "Bad sizes: " << inPos << " " << inLen << " " << outPos << " " << outLen;
    return -1;
  }
  return static_cast<int>(outLen);
}

// Whole 128-byte blocks; the recovered bytes of each are appended to out.
int decryptBlocks(EVP_PKEY_CTX* ctx, RsaPrimitive primitive, const char* name, const uint8_t* in,
                  size_t inLen, uint8_t* out, size_t outLen) {
  // A block is recovered here first, since the primitive wants room for 128 bytes even when the
  // rest of out is smaller than that and the recovered part would fit.
  uint8_t scratch[CryptoContext::RSA_BLOCK];
  size_t outPos = 0;
  int result = 0;
  for (size_t i = 1, inPos = 0; inPos < inLen; ++i, inPos += CryptoContext::RSA_BLOCK) {
    if (i > 1) {
      TLOG_WARN << "Multibuffer " << name << ": " << i;
    }
    size_t count = sizeof scratch;
    if (primitive(ctx, scratch, &count, in + inPos, CryptoContext::RSA_BLOCK) != 1) {
      TLOG_ERROR << opensslErrorText();
      result = -1;
      // Breaks out instead of returning, so that the scratch buffer is wiped on failure too.
      break;
    }
    if (outPos + count > outLen) {
      TLOG_ERROR << "Result buffer is too small in " << name << ": " << outPos + count << ">"
                 << outLen;
      result = -1;
      break;
    }
    std::memcpy(out + outPos, scratch, count);
    outPos += count;
  }
  OPENSSL_cleanse(scratch, sizeof scratch);
  return result < 0 ? -1 : static_cast<int>(outPos);
}

int paddingOf(CryptoContext::code_t code) {
  return code == CryptoContext::CRYPT_W_PUBLIC_OAEP ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
}

// Has to follow the same choice as paddingOf: OAEP takes up more of the block than PKCS#1 padding,
// so a full chunk sized for PKCS#1 would not fit.
size_t chunkOf(CryptoContext::code_t code) {
  return code == CryptoContext::CRYPT_W_PUBLIC_OAEP ? CryptoContext::OAEP_CHUNK
                                                    : CryptoContext::PKCS1_CHUNK;
}

// signCode and cryptCode are handed to the key lookups as codeOk, so that a signing method refuses
// an encryption code and the other way round.
bool signCode(CryptoContext::code_t code) {
  if (code != CryptoContext::SIGN_W_PRIVATE_PKCS1) {
    TLOG_ERROR << "code must be SIGN_W_PRIVATE_PKCS1, it is: " << code;
    return false;
  }
  return true;
}

bool cryptCode(CryptoContext::code_t code) {
  if (code != CryptoContext::CRYPT_W_PUBLIC_PKCS1 && code != CryptoContext::CRYPT_W_PUBLIC_OAEP) {
    TLOG_ERROR << "code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: " << code;
    return false;
  }
  return true;
}

// Holder, arguments, code, key and key size of the operations with the own private key, in that
// order: the key, or null after the first failing step's error line.
EVP_PKEY* ownPrivateKey(const std::shared_ptr<Certificate>& local, CryptoContext::code_t code,
                        const uint8_t* in, size_t inLen, const uint8_t* out, size_t outLen,
                        bool encrypt, bool (*codeOk)(CryptoContext::code_t)) {
  if (!local) {
    TLOG_ERROR << "No local certificate";
    return nullptr;
  }
  if (!verifyParams(code, in, inLen, out, outLen, encrypt) || !codeOk(code)) {
    return nullptr;
  }
  // Borrowed from the certificate: the caller must not free it, and it is valid as long as the
  // certificate is.
  EVP_PKEY* key = local->getPrivateKey();
  if (key == nullptr) {
    TLOG_ERROR << "Private key was not set in context";
    return nullptr;
  }
  return keySizeOk(key, "RSA_size(key) is ") ? key : nullptr;
}

// Arguments, code, key and key size of the operations with the peer's public key, once the
// caller has found the certificate: a new key object, or empty after the error line.
EVPPkeyPtr peerPublicKey(const std::shared_ptr<Certificate>& cert, CryptoContext::code_t code,
                         const uint8_t* in, size_t inLen, const uint8_t* out, size_t outLen,
                         bool encrypt, bool (*codeOk)(CryptoContext::code_t)) {
  if (!verifyParams(code, in, inLen, out, outLen, encrypt) || !codeOk(code)) {
    return EVPPkeyPtr();
  }
  if (!present(cert)) {
    TLOG_ERROR << "Remote certificate not set";
    return EVPPkeyPtr();
  }
  EVPPkeyPtr key = cert->publicKey();
  if (!key) {
    TLOG_ERROR << "Can't get public key from remote certificate";
    return EVPPkeyPtr();
  }
  return keySizeOk(key.get(), "RSA_size(publicKey) is ") ? std::move(key) : EVPPkeyPtr();
}

}  // namespace

bool CryptoContext::valid(code_t code) {
  switch (code) {
    case SIGN_W_NULL:
    case CRYPT_W_NULL:
    case HASH_SUM:
    case CRYPT_W_NULL_DATA:
    case SIGN_W_PRIVATE_PKCS1:
    case CRYPT_W_PUBLIC_PKCS1:
    case CRYPT_W_PUBLIC_OAEP:
    case HASH_SHA1:
    case HASH_HMAC_SHA1:
    case CRYPT_W_BF_HMAC_SHA1:
    case CRYPT_W_AES_CBC_HMAC_SHA256:
      return true;
    case HASH_HMAC_SHA256:
      break;
  }
  return false;
}

size_t CryptoContext::verificationLength(code_t code) {
  switch (code) {
    case CRYPT_W_NULL_DATA:
      return BYTE_SUM_SIZE;
    case CRYPT_W_BF_HMAC_SHA1:
      return 12;
    case CRYPT_W_AES_CBC_HMAC_SHA256:
      return SharedKeyCryptoAES::TAG_SIZE;
    default:
      return 0;
  }
}

size_t CryptoContext::requiredLength(code_t code, size_t n) {
  switch (code) {
    case SIGN_W_NULL:  // at least one padding byte
      // n = 127 gives 128 and n = 128 gives 256, since a full block still needs its padding byte.
      return 128 * (n / 128 + 1);
    case CRYPT_W_NULL:
      return 2 * (n / 2 + 1);
    case CRYPT_W_NULL_DATA:  // one or two padding bytes and the byte sum
      // n = 5 gives 8: 5 data, 1 padding and 2 sum bytes; n = 4 gives 8 as well, with 2 padding
      // bytes.
      return 2 * (n / 2 + 2);
    case SIGN_W_PRIVATE_PKCS1:
    case CRYPT_W_PUBLIC_PKCS1:
      return RSA_BLOCK * blocksOf(n, PKCS1_CHUNK);
    case CRYPT_W_PUBLIC_OAEP:
      return RSA_BLOCK * blocksOf(n, OAEP_CHUNK);
    case CRYPT_W_BF_HMAC_SHA1:  // IV, padded 8-byte blocks, tag
      // n = 16 gives 8 * 4 + 12 = 44: 8 for the IV, 24 for the padded data, 12 for the tag.
      return 8 * (n / 8 + 2) + 12;
    case CRYPT_W_AES_CBC_HMAC_SHA256:  // IV, PKCS#7-padded blocks, tag
      // n = 16 gives 16 * 4 = 64: 16 for the IV and 32 for the padded data, which leaves 16 for
      // the tag; n = 15 gives 48.
      return 16 * (n / 16 + 3);
    default:
      return 0;
  }
}

const char* CryptoContext::codeName(code_t code) {
  switch (code) {
    case SIGN_W_NULL:
      return "SIGN_W_NULL";
    case CRYPT_W_NULL:
      return "CRYPT_W_NULL";
    case HASH_SUM:
      return "HASH_SUM";
    case CRYPT_W_NULL_DATA:
      return "CRYPT_W_NULL_DATA";
    case SIGN_W_PRIVATE_PKCS1:
      return "SIGN_W_PRIVATE_PKCS1";
    case CRYPT_W_PUBLIC_PKCS1:
      return "CRYPT_W_PUBLIC_PKCS1";
    case CRYPT_W_PUBLIC_OAEP:
      return "CRYPT_W_PUBLIC_OAEP";
    case HASH_SHA1:
      return "HASH_SHA1";
    case HASH_HMAC_SHA1:
      return "HASH_HMAC_SHA1";
    case CRYPT_W_BF_HMAC_SHA1:
      return "CRYPT_W_BF_HMAC_SHA1";
    case CRYPT_W_AES_CBC_HMAC_SHA256:
      return "CRYPT_W_AES_CBC_HMAC_SHA256";
    case HASH_HMAC_SHA256:
      break;
  }
  return "UNKNOWN";
}

CryptoContext::CryptoContext() : tracker("trelk::CryptoContext"), secretKey(Prf::PRF_HMAC_SHA1) {}

CryptoContext::~CryptoContext() = default;

CryptoContext::Ptr CryptoContext::create() {
  Ptr context(new CryptoContext());
  TLOG_TRACE << "CONSTRUCT CRYPTOCONTEXT[" << static_cast<const void*>(context.get())
             << "] code=0x" << std::hex << context->dataCode;
  return context;
}

CryptoContext::Ptr CryptoContext::createNullCrypto() {
  Ptr context = create();
  context->setDataMode(CRYPT_W_NULL_DATA);
  return context;
}

// Switches the four handshake codes together, so that null and real algorithms are not mixed;
// dataCode is left to setDataMode.
void CryptoContext::setHandshakeMode(bool nullMode) {
  signSPAttach = nullMode ? SIGN_W_NULL : SIGN_W_PRIVATE_PKCS1;
  signSPConnect = nullMode ? SIGN_W_NULL : SIGN_W_PRIVATE_PKCS1;
  cryptSPConnect = nullMode ? CRYPT_W_NULL : CRYPT_W_PUBLIC_PKCS1;
  hashCode = nullMode ? HASH_SUM : HASH_HMAC_SHA1;
}

// An unsupported code is logged and the previous dataCode stays in force. Setting the mode creates
// no key: that is the work of initSharedKey or initUtrelkSharedKey.
void CryptoContext::setDataMode(code_t code) {
  if (code != CRYPT_W_NULL_DATA && code != CRYPT_W_BF_HMAC_SHA1 &&
      code != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG_ERROR << "Data crypto code '" << code << "(0x" << std::hex << code << ") not supported";
    return;
  }
  dataCode = code;
  TLOG_TRACE << "setDataMode [" << static_cast<const void*>(this) << "] code=0x" << std::hex
             << code;
}

int CryptoContext::encryptWithPrivateKey(code_t code, const uint8_t* in, size_t inLen,
                                         uint8_t* out, size_t outLen) {
  EVP_PKEY* key = ownPrivateKey(localCertificate, code, in, inLen, out, outLen, true, signCode);
  // A signature without a digest is the raw private-key operation with PKCS#1 type 1 padding.
  EVPPkeyCtxPtr ctx = key != nullptr ? keyContext(key, EVP_PKEY_sign_init, RSA_PKCS1_PADDING)
                                     : EVPPkeyCtxPtr();
  if (!ctx) {
    return -1;
  }
  return encryptBlocks(ctx.get(), EVP_PKEY_sign, PKCS1_CHUNK, "encryptWithPrivateKey", in, inLen,
                       out, outLen);
}

int CryptoContext::decryptWithRemotePublicKey(code_t code, const uint8_t* in, size_t inLen,
                                              uint8_t* out, size_t outLen) {
  // The confirmed peer certificate comes first; the unconfirmed one serves while there is none.
  // encryptWithPublicKey has no such fallback.
  const std::shared_ptr<Certificate>& cert =
      remoteCertificate ? remoteCertificate : unconfirmedCertificate;
  if (!cert) {
    TLOG_ERROR << "No remote certificate";
    return -1;
  }
  EVPPkeyPtr key = peerPublicKey(cert, code, in, inLen, out, outLen, false, signCode);
  // Verify-recover gives back the bytes that were signed, with the padding removed, not a yes or
  // no. Comparing them with the expected value is left to the caller.
  EVPPkeyCtxPtr ctx = key ? keyContext(key.get(), EVP_PKEY_verify_recover_init, RSA_PKCS1_PADDING)
                          : EVPPkeyCtxPtr();
  if (!ctx) {
    return -1;
  }
  return decryptBlocks(ctx.get(), EVP_PKEY_verify_recover, "decryptWithRemotePublicKey", in,
                       inLen, out, outLen);
}

int CryptoContext::encryptWithPublicKey(code_t code, const uint8_t* in, size_t inLen,
                                        uint8_t* out, size_t outLen) {
  if (!present(remoteCertificate)) {
    TLOG_ERROR << "No remote certificate";
    return -1;
  }
  EVPPkeyPtr key = peerPublicKey(remoteCertificate, code, in, inLen, out, outLen, true, cryptCode);
  EVPPkeyCtxPtr ctx =
      key ? keyContext(key.get(), EVP_PKEY_encrypt_init, paddingOf(code)) : EVPPkeyCtxPtr();
  if (!ctx) {
    return -1;
  }
  return encryptBlocks(ctx.get(), EVP_PKEY_encrypt, chunkOf(code), "encryptWithPublicKey", in,
                       inLen, out, outLen);
}

int CryptoContext::decryptWithPrivateKey(code_t code, const uint8_t* in, size_t inLen,
                                         uint8_t* out, size_t outLen) {
  EVP_PKEY* key = ownPrivateKey(localCertificate, code, in, inLen, out, outLen, false, cryptCode);
  EVPPkeyCtxPtr ctx =
      key != nullptr ? keyContext(key, EVP_PKEY_decrypt_init, paddingOf(code)) : EVPPkeyCtxPtr();
  if (!ctx) {
    return -1;
  }
  return decryptBlocks(ctx.get(), EVP_PKEY_decrypt, "decryptWithPrivateKey", in, inLen, out,
                       outLen);
}

bool CryptoContext::verify(bool withRemote) {
  if (!present(localCertificate)) {
    TLOG_WARN << "No local certificate set";
    return false;
  }
  if (localCertificate->getPrivateKey() == nullptr) {
    TLOG_WARN << "No private key set";
    return false;
  }
  if (!localCertificate->verifyKey()) {
    TLOG_WARN << "Publickey and privatekey does not match";
    return false;
  }
  // Of the remote certificate nothing but its presence is asked; whether a certificate chains to a
  // trusted root is decided by CertificateRootStore::verify.
  if (withRemote && !present(remoteCertificate)) {
    TLOG_WARN << "No remote certificate set";
    return false;
  }
  return true;
}

bool CryptoContext::isServer(bool withRemote) {
  if (!verify(withRemote)) {
    TLOG_WARN << "ServerPeerContext verification failed on current context";
    return false;
  }
  return true;
}

bool CryptoContext::isClient(bool withRemote) {
  bool ok = verify(withRemote);
  if (ok && !localCertificate->isClient()) {
    TLOG_ERROR << "Not a Client certificate";
    ok = false;
  }
  if (!ok) {
    TLOG_WARN << "ClientPeerContext verification failed on current context";
  }
  return ok;
}

// Tests a certificate and its private key by use. The same certificate stands as local and remote
// in a fresh context, so what the private key signs the public key must recover, and what the
// public key encrypts the private key must decrypt. A certificate without a private key fails at
// the first step.
bool CryptoContext::verifyCertificate(std::shared_ptr<Certificate> cert) {
  Ptr context = create();
  context->localCertificate = cert;
  context->remoteCertificate = cert;

  uint8_t pattern[PKCS1_CHUNK];
  for (size_t i = 0; i < sizeof pattern; ++i) {
    pattern[i] = static_cast<uint8_t>(i);
  }
  uint8_t buffer[RSA_BLOCK];
  uint8_t output[PKCS1_CHUNK];

  TLOG_TRACE << "Testing Certificate, SIGN_W_PRIVATE_PKCS1";
  int n = context->encryptWithPrivateKey(SIGN_W_PRIVATE_PKCS1, pattern, sizeof pattern, buffer,
                                         sizeof buffer);
  if (n < 1) {
    return false;
  }
  TLOG_TRACE << "Testing Certificate, decrypting";
  // The length is compared before the bytes, because output is not initialised and a failed call
  // may leave it unset.
  if (context->decryptWithRemotePublicKey(SIGN_W_PRIVATE_PKCS1, buffer, static_cast<size_t>(n),
                                          output, sizeof output) != static_cast<int>(sizeof output) ||
      std::memcmp(output, pattern, sizeof pattern) != 0) {
    return false;
  }

  TLOG_TRACE << "Testing Certificate, CRYPT_W_PUBLIC_PKCS1";
  n = context->encryptWithPublicKey(CRYPT_W_PUBLIC_PKCS1, pattern, sizeof pattern, buffer,
                                    sizeof buffer);
  if (n < 1) {
    return false;
  }
  TLOG_TRACE << "Testing Certificate, decrypting";
  return context->decryptWithPrivateKey(CRYPT_W_PUBLIC_PKCS1, buffer, static_cast<size_t>(n),
                                        output, sizeof output) == static_cast<int>(sizeof output) &&
         std::memcmp(output, pattern, sizeof pattern) == 0;
}

// Byte-sum mode needs no key and succeeds at once; in AES mode secretKey.key is used directly as
// the key material, without the derivation from A and B. Other modes, CRYPT_W_BF_HMAC_SHA1 among
// them, have no setup here and give false.
bool CryptoContext::initSharedKey(bool client) {
  switch (dataCode) {
    case CRYPT_W_NULL_DATA:
      return true;
    case CRYPT_W_AES_CBC_HMAC_SHA256:
      return initUtrelkSharedKey(client, span(secretKey.key));
    default:
      return false;
  }
}

size_t CryptoContext::requiredKeyLength() const {
  return dataCode == CRYPT_W_AES_CBC_HMAC_SHA256 ? AES_KEY_LENGTH : DEFAULT_KEY_LENGTH;
}

// The overloads form a chain: this one and the handshake one build A and B, the next derives the
// material from them, and the last creates the cipher from it. Here text is A and key is B.
bool CryptoContext::initUtrelkSharedKey(bool client, const std::string& text,
                                        const std::array<uint8_t, 16>& key) {
  return initUtrelkSharedKey(client,
                             span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             span(key.data(), key.size()));
}

bool CryptoContext::initUtrelkSharedKey(bool client, const SharedKeyHandshake& handshake) {
  constexpr size_t V = SharedKeyHandshake::VALUE_SIZE;
  std::array<uint8_t, 2 * V> A;
  std::array<uint8_t, 2 * V> B;
  // A is both nonces and B both random values, the initiator's half first in each. The order goes
  // by the handshake role and not by the client flag, so both ends derive the same material;
  // swapping the halves on one side would give different keys.
  std::memcpy(A.data(), handshake.initiatorNonce.data(), V);
  std::memcpy(A.data() + V, handshake.responderNonce.data(), V);
  std::memcpy(B.data(), handshake.initiatorRandom.data(), V);
  std::memcpy(B.data() + V, handshake.responderRandom.data(), V);
  const bool ok = initUtrelkSharedKey(client, span(A.data(), A.size()), span(B.data(), B.size()));
  OPENSSL_cleanse(A.data(), A.size());
  OPENSSL_cleanse(B.data(), B.size());
  return ok;
}

bool CryptoContext::initUtrelkSharedKey(bool client, span A, span B) {
  const Prf prf(Prf::PRF_HMAC_SHA256);
  std::vector<uint8_t> X = prf.prf(A, B);
  // Without X there is no material, and the last step reports that.
  std::vector<uint8_t> material;
  // A result of any other length is taken as a failure of the PRF. The 96 bytes of material are
  // expanded from X, with A fed in a second time.
  if (X.size() == prf.prfLength()) {
    material = prf.prfplus(span(X), A, PSK_MATERIAL_SIZE);
  }
  wipe(X);
  const bool ok = initUtrelkSharedKey(client, span(material));
  wipe(material);
  return ok;
}

bool CryptoContext::initUtrelkSharedKey(bool client, span material) {
  // Set before the cipher is created, so a failed setup leaves the context in AES mode with
  // sharedKeyCrypto empty: the old cipher is replaced either way, and AES calls then return null
  // or -1.
  dataCode = CRYPT_W_AES_CBC_HMAC_SHA256;
  std::vector<uint8_t> bytes(material.begin(), material.end());
  sharedKeyCrypto = SharedKeyCryptoAES::create(bytes, client);
  wipe(bytes);
  if (!sharedKeyCrypto) {
    TLOG_ERROR << "Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme";
    return false;
  }
  return true;
}

std::shared_ptr<std::vector<uint8_t>> CryptoContext::encryptWithSharedKey(code_t code,
                                                                          const uint8_t* data,
                                                                          size_t len) {
  if (!sharedKeyCrypto) {
    return nullptr;
  }
  if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG_ERROR << "Algorithm not implemented: " << code;
    return nullptr;
  }
  return sharedKeyCrypto->encrypt(data, len);
}

std::shared_ptr<std::vector<uint8_t>> CryptoContext::decryptWithSharedKey(code_t code,
                                                                          const uint8_t* data,
                                                                          size_t len) {
  TLOG(LogMask::USER4) << "decrypting packet with a shared key packet:\n"
                       << BufPH(data, data != nullptr ? len : 0, 0);
  if (code != CRYPT_W_AES_CBC_HMAC_SHA256) {
    TLOG_ERROR << "code: " << code << " not supported";
    return nullptr;
  }
  if (!sharedKeyCrypto) {
    return nullptr;
  }
  return sharedKeyCrypto->decrypt(data, len);
}

// len covers the whole buffer with its tail. In byte-sum mode the last two bytes are overwritten
// with the big-endian sum of those before them: 01 02 xx xx becomes 01 02 00 03 and 2 is returned.
// This works without a key; the AES case needs sharedKeyCrypto.
int CryptoContext::insertSharedIntegrity(code_t code, uint8_t* buf, size_t len) {
  if (code == CRYPT_W_NULL_DATA) {
    if (buf == nullptr || len < BYTE_SUM_SIZE) {
      return -1;
    }
    const uint16_t sum = byteSum(buf, len - BYTE_SUM_SIZE);
    storeBe16(buf + len - BYTE_SUM_SIZE, sum);
    return static_cast<int>(BYTE_SUM_SIZE);
  }
  if (code != CRYPT_W_AES_CBC_HMAC_SHA256 || !sharedKeyCrypto ||
      !sharedKeyCrypto->insertSharedIntegrity(buf, len)) {
    return -1;
  }
  return static_cast<int>(sharedKeyCrypto->integritySize());
}

// Recomputes what insertSharedIntegrity stored and returns the size of the tail, or -1 on a
// mismatch. Success has to be tested as a positive value and not as true, because -1 converts to
// true as well.
int CryptoContext::verifySharedIntegrity(code_t code, const uint8_t* buf, size_t len) {
  if (code == CRYPT_W_NULL_DATA) {
    if (buf == nullptr || len < BYTE_SUM_SIZE) {
      return -1;
    }
    const uint16_t sum = byteSum(buf, len - BYTE_SUM_SIZE);
    const uint16_t tail = loadBe16(buf + len - BYTE_SUM_SIZE);
    return sum == tail ? static_cast<int>(BYTE_SUM_SIZE) : -1;
  }
  if (code != CRYPT_W_AES_CBC_HMAC_SHA256 || !sharedKeyCrypto ||
      !sharedKeyCrypto->verifySharedIntegrity(buf, len)) {
    return -1;
  }
  return static_cast<int>(sharedKeyCrypto->integritySize());
}

std::ostream& operator<<(std::ostream& os, const CryptoContext& context) {
  os << "  signSPAttach  : " << CryptoContext::codeName(context.signSPAttach) << "\n";
  os << "  signSPConnect : " << CryptoContext::codeName(context.signSPConnect) << "\n";
  os << "  cryptSPConnect: " << CryptoContext::codeName(context.cryptSPConnect) << "\n";
  // Holds references to the context's pointers, so no reference counts change while printing. A
  // private key shows up merely as "+ key".
  const struct {
    const char* label;
    const std::shared_ptr<Certificate>& cert;
  } lines[] = {
      {"Local      ", context.localCertificate},
      {"Remote     ", context.remoteCertificate},
      {"Unconfirmed", context.unconfirmedCertificate},
  };
  for (const auto& line : lines) {
    os << "  Certificate " << line.label << ": ";
    if (present(line.cert)) {
      os << line.cert->getUserId();
      if (line.cert->getPrivateKey() != nullptr) {
        os << " + key";
      }
      if (line.cert->isClient()) {
        os << " + client";
      }
    } else {
      os << "none";
    }
    os << "\n";
  }
  return os;
}

}  // namespace trelk
