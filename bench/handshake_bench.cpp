// CPU time of one full client handshake against a responder in the same process, beside the bare
// EVP operations it holds, on the same 1024-bit keys in the same run:
//   BM_ClientHandshake  request, answer analysed, root-store check of the basestation's
//                       certificate, connect request, connect answer analysed and proven;
//                       the responder's work (and both contexts' set-up) runs with the timer
//                       paused (PauseTiming/ResumeTiming), so only the client's work counts.
//   BM_Bare*            one PKCS#1 public-key encryption, one raw private-key signature, one
//                       PKCS#1 private-key decryption, one certificate signature check, and the
//                       one parse of the basestation's certificate that every client needs (the
//                       fair reference is the sum of all five).
// Times are the benchmark thread's CPU time. Compare the rows of one run, e.g. with
//   --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "comm/handshake/handshake_fixture.h"

namespace {

using trelk::test::Bytes;
using trelk::test::bytesOf;
using trelk::test::handshakeCerts;
using trelk::test::receivedFrom;

constexpr uint32_t CLIENT_PART = 4711;
constexpr uint32_t SERVER_PART = 77;

// One client and one responder context, fresh for each handshake.
class Handshake {
 public:
  Handshake()
      : clientEp_(boost::asio::ip::make_address("127.0.0.1"), 40001),
        responderEp_(boost::asio::ip::make_address("127.0.0.2"), 5566) {
    std::shared_ptr<trelk::Certificate> root = handshakeCerts().root();
    if (!roots_.insert(root)) error_ = "root certificate refused by the store";
  }

  const std::string& error() const { return error_; }

  // The timer runs on entry and on return; it is paused around every responder step.
  bool run(benchmark::State& state) {
    state.PauseTiming();
    auto client = boost::make_shared<trelk::FacadeContextCP_SP>(CLIENT_PART, 2, false);
    client->crypto()->localCertificate = handshakeCerts().client();
    auto responder = boost::make_shared<trelk::FacadeContextSP_CP>(SERVER_PART, 0);
    responder->crypto()->localCertificate = handshakeCerts().server();
    responder->stunServer("127.0.0.3:3479");
    state.ResumeTiming();

    const Bytes req = bytesOf(client->factoryCpReqSpRequest(trelk::PayloadSPId::URL, "dev1"));
    if (req.empty()) return fail(state, "no request built", false);

    state.PauseTiming();
    const Bytes ans = respond(*responder, req, true);
    if (ans.empty()) return fail(state, "responder refused the request", true);
    state.ResumeTiming();

    boost::shared_ptr<trelk::Facade> first = client->analyse(receivedFrom(ans, responderEp_));
    if (!first) return fail(state, "answer refused", false);
    trelk::CryptoContext& crypto = *client->crypto();
    if (!crypto.unconfirmedCertificate || !roots_.verify(crypto.unconfirmedCertificate)) {
      return fail(state, "basestation certificate not accepted by the root store", false);
    }
    crypto.remoteCertificate = crypto.unconfirmedCertificate;
    crypto.unconfirmedCertificate.reset();
    const Bytes connect = bytesOf(client->factorySender(first));
    if (connect.empty()) return fail(state, "no connect request built", false);

    state.PauseTiming();
    const Bytes connectAns = respond(*responder, connect, false);
    if (connectAns.empty()) return fail(state, "responder refused the connect request", true);
    state.ResumeTiming();

    if (!client->analyse(receivedFrom(connectAns, responderEp_)) ||
        client->cpSpState != trelk::FacadeContextCP_SP::CONNECTED_TO_SP) {
      return fail(state, "connect answer refused", false);
    }
    return true;
  }

 private:
  // The responder's owner: analyse, certificate check on the first request, answer.
  Bytes respond(trelk::FacadeContextSP_CP& responder, const Bytes& in, bool first) {
    boost::shared_ptr<trelk::Facade> taken = responder.analyse(receivedFrom(in, clientEp_));
    if (!taken) return Bytes();
    if (first) {
      trelk::CryptoContext& crypto = *responder.crypto();
      if (!crypto.unconfirmedCertificate || !roots_.verify(crypto.unconfirmedCertificate)) return Bytes();
      crypto.remoteCertificate = crypto.unconfirmedCertificate;
      crypto.unconfirmedCertificate.reset();
    }
    return bytesOf(responder.factorySender(taken));
  }

  bool fail(benchmark::State& state, const char* what, bool paused) {
    if (paused) state.ResumeTiming();
    error_ = what;
    return false;
  }

  boost::asio::ip::udp::endpoint clientEp_;
  boost::asio::ip::udp::endpoint responderEp_;
  trelk::CertificateRootStore roots_;
  std::string error_;
};

void BM_ClientHandshake(benchmark::State& state) {
  trelk::test::ScopedConfigurationLocated located;
  Handshake handshake;
  if (!handshake.error().empty()) {
    state.SkipWithError(handshake.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!handshake.run(state)) {
      state.SkipWithError(("handshake failed: " + handshake.error()).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ClientHandshake)->Unit(benchmark::kMicrosecond);

// One RSA primitive on a fresh key context, as the engine sets one up per call.
bool rsaOnce(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*), int padding,
             int (*op)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t),
             const uint8_t* in, size_t inLen, uint8_t* out, size_t& outLen) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = ctx != nullptr && init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
                  op(ctx, out, &outLen, in, inLen) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// 64 bytes in, one RSA block out: the size of the key halves and markers the handshake seals.
const Bytes& plain() {
  static const Bytes bytes(64, 0x5A);
  return bytes;
}

void BM_BarePublicEncrypt(benchmark::State& state) {
  EVP_PKEY* key = handshakeCerts().serverKey.get();
  uint8_t out[512];
  for (auto _ : state) {
    size_t outLen = sizeof out;
    if (!rsaOnce(key, EVP_PKEY_encrypt_init, RSA_PKCS1_PADDING, EVP_PKEY_encrypt, plain().data(), plain().size(),
                 out, outLen)) {
      state.SkipWithError("public-key encryption failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BarePublicEncrypt)->Unit(benchmark::kMicrosecond);

void BM_BarePrivateSign(benchmark::State& state) {
  EVP_PKEY* key = handshakeCerts().clientKey.get();
  uint8_t out[512];
  for (auto _ : state) {
    size_t outLen = sizeof out;
    if (!rsaOnce(key, EVP_PKEY_sign_init, RSA_PKCS1_PADDING, EVP_PKEY_sign, plain().data(), plain().size(), out,
                 outLen)) {
      state.SkipWithError("private-key signature failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BarePrivateSign)->Unit(benchmark::kMicrosecond);

void BM_BarePrivateDecrypt(benchmark::State& state) {
  EVP_PKEY* key = handshakeCerts().clientKey.get();
  uint8_t sealed[512], out[512];
  size_t sealedLen = sizeof sealed;
  if (!rsaOnce(key, EVP_PKEY_encrypt_init, RSA_PKCS1_PADDING, EVP_PKEY_encrypt, plain().data(), plain().size(),
               sealed, sealedLen)) {
    state.SkipWithError("public-key encryption failed");
    return;
  }
  for (auto _ : state) {
    size_t outLen = sizeof out;
    if (!rsaOnce(key, EVP_PKEY_decrypt_init, RSA_PKCS1_PADDING, EVP_PKEY_decrypt, sealed, sealedLen, out, outLen) ||
        outLen != plain().size()) {
      state.SkipWithError("private-key decryption failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BarePrivateDecrypt)->Unit(benchmark::kMicrosecond);

// The basestation certificate's signature checked with the CA's public key.
void BM_BareCertificateCheck(benchmark::State& state) {
  X509* cert = handshakeCerts().serverX509.get();
  EVP_PKEY* caKey = X509_get0_pubkey(handshakeCerts().ca.cert());
  for (auto _ : state) {
    if (caKey == nullptr || X509_verify(cert, caKey) != 1) {
      state.SkipWithError("certificate signature check failed");
      break;
    }
  }
}
BENCHMARK(BM_BareCertificateCheck)->Unit(benchmark::kMicrosecond);

// The basestation certificate's DER parsed once: every client has to, to check it and take its key.
void BM_BareCertificateParse(benchmark::State& state) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(handshakeCerts().serverX509.get(), &der);
  if (length <= 0) {
    state.SkipWithError("certificate not encodable");
    return;
  }
  for (auto _ : state) {
    const unsigned char* p = der;
    X509* parsed = d2i_X509(nullptr, &p, length);
    if (parsed == nullptr) {
      state.SkipWithError("certificate parse failed");
      break;
    }
    X509_free(parsed);
  }
  OPENSSL_free(der);
}
BENCHMARK(BM_BareCertificateParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
