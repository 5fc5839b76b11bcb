#include "crypto/shared_key_crypto_aes.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "base/log.h"
#include "crypto/random.h"

namespace trelk {
namespace {

constexpr size_t CIPHER_KEY_SIZE = 16;
constexpr size_t MAC_KEY_SIZE = 32;
constexpr size_t BLOCK_SIZE = SharedKeyCryptoAES::IV_SIZE;

// Byte offsets of the four keys in the material, by role.
struct KeyLayout {
  size_t sendCipher;
  size_t receiveCipher;
  size_t sendMac;
  size_t receiveMac;
};
constexpr KeyLayout CLIENT_LAYOUT = {0, 16, 32, 64};
constexpr KeyLayout PEER_LAYOUT = {16, 0, 64, 32};

// The strong generator; false leaves zeros, which callers must not use.
bool strongRandom(uint8_t* out, size_t n) { return Random(true).random(out, n); }

typedef std::array<uint8_t, BLOCK_SIZE> Block;

Block blockAt(const uint8_t* p) {
  Block b;
  std::memcpy(b.data(), p, b.size());
  return b;
}

void xorFirstBlock(uint8_t* blocks, const Block& iv, const Block& chain) {
  for (size_t i = 0; i < BLOCK_SIZE; ++i) {
    blocks[i] = static_cast<uint8_t>(blocks[i] ^ iv[i] ^ chain[i]);
  }
}

}  // namespace

SharedKeyCryptoAES::SharedKeyCryptoAES()
    : encryption_(EVP_CIPHER_CTX_new()),
      decryption_(EVP_CIPHER_CTX_new()),
      ivGenerator_(EVP_CIPHER_CTX_new()),
      tracker_("trelk::SharedKeyCryptoAES") {}

// The contexts wipe their keys when they are freed.
SharedKeyCryptoAES::~SharedKeyCryptoAES() = default;

std::shared_ptr<SharedKeyCryptoAES> SharedKeyCryptoAES::create(
    const std::vector<uint8_t>& material, bool client) {
  auto cipher = std::make_shared<SharedKeyCryptoAES>();
  if (!cipher->init(material, client)) {
    return std::shared_ptr<SharedKeyCryptoAES>();
  }
  return cipher;
}

bool SharedKeyCryptoAES::init(const std::vector<uint8_t>& material, bool client) {
  if (material.size() < KEY_MATERIAL_SIZE) {
    return false;
  }
  if (!encryption_ || !decryption_ || !ivGenerator_) {
    return false;
  }
  const KeyLayout& at = client ? CLIENT_LAYOUT : PEER_LAYOUT;
  const uint8_t* m = material.data();
  if (!receiveMac_.init(m + at.receiveMac, MAC_KEY_SIZE) ||
      !sendMac_.init(m + at.sendMac, MAC_KEY_SIZE)) {
    return false;
  }
  const EVP_CIPHER* aes = EVP_aes_128_cbc();
  if (EVP_CIPHER_get_key_length(aes) != static_cast<int>(CIPHER_KEY_SIZE)) {
    return false;
  }
  // No IV yet: the first packet each way starts the chain. Both see whole blocks only.
  encryptionChain_.reset();
  decryptionChain_.reset();
  if (EVP_EncryptInit_ex(encryption_.get(), aes, nullptr, m + at.sendCipher, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(encryption_.get(), 0) != 1 ||
      EVP_DecryptInit_ex(decryption_.get(), aes, nullptr, m + at.receiveCipher, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(decryption_.get(), 0) != 1) {
    ERR_clear_error();
    return false;
  }

  std::array<uint8_t, CIPHER_KEY_SIZE> generatorKey;
  std::array<uint8_t, IV_SIZE> generatorIv;
  bool ok = strongRandom(generatorKey.data(), generatorKey.size()) &&
            strongRandom(generatorIv.data(), generatorIv.size()) &&
            EVP_EncryptInit_ex(ivGenerator_.get(), aes, nullptr, generatorKey.data(),
                               generatorIv.data()) == 1 &&
            // One whole block in, one block out: no padding in the generator's chain.
            EVP_CIPHER_CTX_set_padding(ivGenerator_.get(), 0) == 1;
  OPENSSL_cleanse(generatorKey.data(), generatorKey.size());
  OPENSSL_cleanse(generatorIv.data(), generatorIv.size());
  if (!ok) {
    ERR_clear_error();
  }
  return ok;
}

std::array<uint8_t, SharedKeyCryptoAES::IV_SIZE> SharedKeyCryptoAES::getIv() {
  static const uint8_t zeros[IV_SIZE] = {};
  std::array<uint8_t, IV_SIZE> iv{};
  int n = 0;
  if (EVP_EncryptUpdate(ivGenerator_.get(), iv.data(), &n, zeros, IV_SIZE) == 1 &&
      n == static_cast<int>(IV_SIZE)) {
    return iv;
  }
  ERR_clear_error();
  TLOG_ERROR << "Failed to generate iv data, fallback to slow method";
  if (!strongRandom(iv.data(), iv.size())) {
    iv.fill(0);
  }
  return iv;
}

// The cipher contexts are never restarted per packet (a restart looks the IV length up by name
// every time): each keeps running its CBC chain from one packet into the next, and the first
// block is corrected for the packet's own IV. With C the chain value a context holds (the last
// ciphertext block it saw), feeding P1 ^ IV ^ C to encryption yields E(P1 ^ IV), and decryption
// of C1 yields D(C1) ^ C, which xored with C ^ IV is P1; the later blocks chain as usual. PKCS#7
// padding is therefore added and checked here, and the contexts see whole blocks only.
std::shared_ptr<std::vector<uint8_t>> SharedKeyCryptoAES::encrypt(const uint8_t* data,
                                                                  size_t len) {
  // The library counts in int; the output adds an IV and up to one padding block.
  if ((data == nullptr && len > 0) || len > static_cast<size_t>(INT_MAX) - 2 * IV_SIZE) {
    return nullptr;
  }
  auto out = std::make_shared<std::vector<uint8_t>>(len + 2 * IV_SIZE);
  const Block iv = getIv();
  std::memcpy(out->data(), iv.data(), IV_SIZE);

  // The padded plaintext behind the IV, encrypted in place.
  uint8_t* body = out->data() + IV_SIZE;
  const size_t padded = BLOCK_SIZE * (len / BLOCK_SIZE + 1);
  if (len > 0) {
    std::memcpy(body, data, len);
  }
  std::memset(body + len, static_cast<int>(padded - len), padded - len);

  if (!encryptionChain_) {
    if (EVP_EncryptInit_ex(encryption_.get(), nullptr, nullptr, nullptr, iv.data()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    encryptionChain_ = iv;
  }
  xorFirstBlock(body, iv, *encryptionChain_);
  // Unknown after a failed pass: the next packet restarts the context.
  encryptionChain_.reset();
  int n = 0;
  if (EVP_EncryptUpdate(encryption_.get(), body, &n, body, static_cast<int>(padded)) != 1 ||
      n != static_cast<int>(padded)) {
    ERR_clear_error();
    return nullptr;
  }
  encryptionChain_ = blockAt(body + padded - BLOCK_SIZE);
  out->resize(IV_SIZE + padded);
  return out;
}

std::shared_ptr<std::vector<uint8_t>> SharedKeyCryptoAES::decrypt(const uint8_t* data,
                                                                  size_t len) {
  if (data == nullptr || len < IV_SIZE) {
    return nullptr;
  }
  if (len > static_cast<size_t>(INT_MAX)) {
    TLOG_ERROR << "EVP_DecryptUpdate";
    return nullptr;
  }
  // Whole blocks and at least the padding block, else the final step refuses the packet.
  const size_t cipherLen = len - IV_SIZE;
  if (cipherLen == 0 || cipherLen % BLOCK_SIZE != 0) {
    TLOG_ERROR << "EVP_DecryptFinal_ex";
    return nullptr;
  }
  const Block iv = blockAt(data);
  if (!decryptionChain_) {
    if (EVP_DecryptInit_ex(decryption_.get(), nullptr, nullptr, nullptr, iv.data()) != 1) {
      ERR_clear_error();
      TLOG_ERROR << "EVP_DecryptInit_ex";
      return nullptr;
    }
    decryptionChain_ = iv;
  }
  const Block chain = *decryptionChain_;
  decryptionChain_.reset();
  auto out = std::make_shared<std::vector<uint8_t>>(len);
  uint8_t* plain = out->data();
  const uint8_t* cipherText = data + IV_SIZE;
  int n = 0;
  if (EVP_DecryptUpdate(decryption_.get(), plain, &n, cipherText,
                        static_cast<int>(cipherLen)) != 1 ||
      n != static_cast<int>(cipherLen)) {
    ERR_clear_error();
    TLOG_ERROR << "EVP_DecryptUpdate";
    return nullptr;
  }
  decryptionChain_ = blockAt(cipherText + cipherLen - BLOCK_SIZE);
  xorFirstBlock(plain, iv, chain);

  // The tag is checked before a packet is decrypted, so the padding shows nothing to a sender
  // without the keys; the check may stop at the first wrong byte.
  const size_t pad = plain[cipherLen - 1];
  bool padded = pad >= 1 && pad <= BLOCK_SIZE;
  for (size_t i = 1; padded && i <= pad; ++i) {
    padded = plain[cipherLen - i] == pad;
  }
  if (!padded) {
    TLOG_ERROR << "EVP_DecryptFinal_ex";
    return nullptr;
  }
  out->resize(cipherLen - pad);
  return out;
}

bool SharedKeyCryptoAES::insertSharedIntegrity(uint8_t* buf, size_t len) {
  if (buf == nullptr || len < TAG_SIZE) {
    return false;
  }
  // Into a copy first: a failure leaves the packet as it was.
  uint8_t tag[TAG_SIZE];
  if (!sendMac_.compute(buf, len - TAG_SIZE, tag, TAG_SIZE)) {
    return false;
  }
  std::memcpy(buf + len - TAG_SIZE, tag, TAG_SIZE);
  return true;
}

bool SharedKeyCryptoAES::verifySharedIntegrity(const uint8_t* buf, size_t len) {
  if (buf == nullptr || len < TAG_SIZE) {
    return false;
  }
  uint8_t tag[TAG_SIZE];
  if (!receiveMac_.compute(buf, len - TAG_SIZE, tag, TAG_SIZE)) {
    return false;
  }
  return CRYPTO_memcmp(tag, buf + len - TAG_SIZE, TAG_SIZE) == 0;
}

}  // namespace trelk
