// Data packets of 100 and 1400 bytes protected (encrypt and tag) and checked (verify and decrypt)
// per second through the crypto context, beside a bare EVP loop that does the same AES-128-CBC
// and HMAC-SHA256 work (one IV block, the CBC pass, one HMAC over the packet) in the same run.
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/crypto_context.h"

namespace {

typedef std::vector<uint8_t> Bytes;
constexpr size_t HEADER = 16;
// Half of a 32-byte HMAC-SHA256 result: the bare loop cuts its tag to this length.
constexpr size_t TAG = 16;
constexpr trelk::CryptoContext::code_t AES = trelk::CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;

// Fixed bytes, so that both ends and the bare loop start from the same input. Values wrap at 256:
// index 36 gives 253 and index 37 gives 4.
Bytes material() {
  Bytes m(96);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}

// Sender and receiver are built alike from the same material and differ only in the client flag.
trelk::CryptoContext::Ptr context(bool client) {
  trelk::CryptoContext::Ptr ctx = trelk::CryptoContext::create();
  ctx->setDataMode(AES);
  const Bytes m = material();
  ctx->secretKey.reset(m.data(), m.size());
  if (!ctx->initSharedKey(client)) throw std::runtime_error("no data cipher");
  return ctx;
}

// Header, CRYPTO body (IV and ciphertext) and tag in one buffer, as the packet codec lays it out.
size_t protect(trelk::CryptoContext& ctx, const Bytes& plain, Bytes& packet) {
  auto body = ctx.encryptWithSharedKey(AES, plain.data(), plain.size());
  const size_t len = HEADER + body->size() + TAG;
  // The body comes in a buffer of its own and is copied behind the header, a step the bare loop
  // avoids by encrypting in place. It has to be there before the tag is made over the packet.
  std::memcpy(packet.data() + HEADER, body->data(), body->size());
  if (ctx.insertSharedIntegrity(AES, packet.data(), len) < 0) throw std::runtime_error("no tag");
  return len;
}

void BM_ContextProtect(benchmark::State& state) {
  const Bytes plain(static_cast<size_t>(state.range(0)), 0xA5);
  // The 64 spare bytes take the header, the IV, the CBC padding and the tag, 16 bytes each at
  // most.
  Bytes packet(plain.size() + 64, 0x42);
  trelk::CryptoContext::Ptr ctx = context(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(protect(*ctx, plain, packet));
  }
  state.SetItemsProcessed(state.iterations());
  // Counts plaintext bytes, not the longer packet, so the rate can be compared with the bare rows.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContextProtect)->Arg(100)->Arg(1400);

void BM_ContextCheck(benchmark::State& state) {
  const Bytes plain(static_cast<size_t>(state.range(0)), 0xA5);
  Bytes packet(plain.size() + 64, 0x42);
  trelk::CryptoContext::Ptr sender = context(true), receiver = context(false);
  // One packet is made outside the loop and checked again on every pass, so only the receiving
  // side is timed.
  const size_t len = protect(*sender, plain, packet);
  for (auto _ : state) {
    // Success is the tag's length and not merely a non-negative result.
    if (receiver->verifySharedIntegrity(AES, packet.data(), len) != static_cast<int>(TAG)) {
      state.SkipWithError("tag refused");
      break;
    }
    auto out = receiver->decryptWithSharedKey(AES, packet.data() + HEADER, len - HEADER - TAG);
    if (!out || out->size() != plain.size()) {
      state.SkipWithError("decryption failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContextCheck)->Arg(100)->Arg(1400);

// The same primitives called straight, into preallocated buffers.
class BareEvp {
 public:
  // The initialisers follow the order in which the members are declared; mac_ has to come first
  // because hmac_ is created from it.
  BareEvp()
      : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)),
        hmac_(EVP_MAC_CTX_new(mac_)),
        enc_(EVP_CIPHER_CTX_new()),
        dec_(EVP_CIPHER_CTX_new()),
        ivGen_(EVP_CIPHER_CTX_new()) {
    const Bytes m = material();
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const uint8_t ivKey[16] = {9}, ivSeed[16] = {7};
    // Keys are set once here, and later calls pass null to keep them. AES takes bytes 0 to 15 of
    // the material and HMAC bytes 32 to 63.
    if (EVP_MAC_init(hmac_, m.data() + 32, 32, params) != 1 ||
        EVP_EncryptInit_ex(enc_, EVP_aes_128_cbc(), nullptr, m.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_aes_128_cbc(), nullptr, m.data(), nullptr) != 1 ||
        EVP_EncryptInit_ex(ivGen_, EVP_aes_128_cbc(), nullptr, ivKey, ivSeed) != 1 ||
        EVP_CIPHER_CTX_set_padding(ivGen_, 0) != 1) {
      throw std::runtime_error("EVP set-up");
    }
  }
  ~BareEvp() {
    EVP_CIPHER_CTX_free(ivGen_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_CIPHER_CTX_free(enc_);
    EVP_MAC_CTX_free(hmac_);
    EVP_MAC_free(mac_);
  }

  size_t protect(const Bytes& plain, Bytes& packet) {
    static const uint8_t zeros[16] = {};
    uint8_t* iv = packet.data() + HEADER;
    int n = 0, f = 0;
    // The context is never restarted, so CBC chaining encrypts the previous IV each time and every
    // packet gets a new one without a random generator.
    EVP_EncryptUpdate(ivGen_, iv, &n, zeros, 16);
    // Null cipher and key keep the ones from the constructor; only the IV changes, which also
    // restarts the context after the last packet's final call.
    EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc_, iv + 16, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc_, iv + 16 + n, &f);
    // For 100 bytes the update writes 96 and the final call 16, so the packet has 16 + 16 + 112 +
    // 16 = 160 bytes; 1400 bytes give 1456.
    const size_t len = HEADER + 16 + static_cast<size_t>(n + f) + TAG;
    // Comes last because the tag covers header, IV and ciphertext; in a 160-byte packet it covers
    // bytes 0 to 143 and fills the rest.
    tag(packet.data(), len - TAG, packet.data() + len - TAG);
    return len;
  }

  bool check(const Bytes& packet, size_t len, Bytes& out) {
    uint8_t t[TAG];
    tag(packet.data(), len - TAG, t);
    // Compares in constant time, and nothing is decrypted unless the tag matches.
    if (CRYPTO_memcmp(t, packet.data() + len - TAG, TAG) != 0) return false;
    const uint8_t* iv = packet.data() + HEADER;
    int n = 0, f = 0;
    // Each step runs only if the one before succeeded; the final call also fails on bad padding. A
    // 160-byte packet leaves 112 bytes of ciphertext.
    return EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(dec_, out.data(), &n, iv + 16, static_cast<int>(len - HEADER - 16 - TAG)) == 1 &&
           EVP_DecryptFinal_ex(dec_, out.data() + n, &f) == 1;
  }

 private:
  void tag(const uint8_t* data, size_t len, uint8_t* out) {
    uint8_t full[32];
    size_t fullLen = 0;
    // A null key restarts the HMAC with the key and digest already set, so the key set-up is not
    // repeated per packet.
    EVP_MAC_init(hmac_, nullptr, 0, nullptr);
    EVP_MAC_update(hmac_, data, len);
    EVP_MAC_final(hmac_, full, &fullLen, sizeof full);
    std::memcpy(out, full, TAG);
  }

  EVP_MAC* mac_;
  EVP_MAC_CTX* hmac_;
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
  EVP_CIPHER_CTX* ivGen_;
};

void BM_BareEvpProtect(benchmark::State& state) {
  const Bytes plain(static_cast<size_t>(state.range(0)), 0xA5);
  Bytes packet(plain.size() + 64, 0x42);
  BareEvp evp;
  for (auto _ : state) {
    benchmark::DoNotOptimize(evp.protect(plain, packet));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareEvpProtect)->Arg(100)->Arg(1400);

void BM_BareEvpCheck(benchmark::State& state) {
  const Bytes plain(static_cast<size_t>(state.range(0)), 0xA5);
  // Ciphertext can be 16 bytes longer than the plaintext, and a decrypting update may need one
  // more block of room, hence the 32.
  Bytes packet(plain.size() + 64, 0x42), out(plain.size() + 32);
  BareEvp evp;
  const size_t len = evp.protect(plain, packet);
  for (auto _ : state) {
    if (!evp.check(packet, len, out)) {
      state.SkipWithError("check failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareEvpCheck)->Arg(100)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
