#include "comm/packet/payload_crypto.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "base/log.h"

namespace trelk {
namespace {

constexpr size_t CODE_LENGTH = 2;
constexpr size_t FIXED_LENGTH = Payload::HEADER_LENGTH + CODE_LENGTH;
// Room a raw data block leaves for the largest integrity tail inside a 16-bit packet length.
constexpr size_t MAX_TAIL = 16;
// Without user4 the dump of the CRYPTO module's user3 shows this many bytes.
constexpr size_t SHOWN_USER3 = 128;
// CRYPTO payloads inside CRYPTO payloads that are opened. Every level decodes its chain on the
// stack, so a peer's deeply nested chain must not reach the end of it.
constexpr int MAX_NESTING = 4;
// The CRYPTO payloads of this thread that are decoding their inner chain right now.
thread_local int openChains = 0;

struct OpenChain {
  OpenChain() { ++openChains; }
  ~OpenChain() { --openChains; }
  OpenChain(const OpenChain&) = delete;
  OpenChain& operator=(const OpenChain&) = delete;
};

bool isDataCode(CryptoContext::code_t code) { return (code & 0x08) != 0; }

// Codes whose protected body is the plaintext with count bytes of padding.
bool isPaddedNull(CryptoContext::code_t code) {
  return code == CryptoContext::SIGN_W_NULL || code == CryptoContext::CRYPT_W_NULL ||
         code == CryptoContext::CRYPT_W_NULL_DATA;
}

// An impossible internal state: the process ends.
[[noreturn]] void fatal(const char* text) {
  TLOG_FATAL << text;
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  std::exit(1);
}

}  // namespace

PayloadCrypto::PayloadCrypto(CryptoContext::code_t code, ContextPtr context,
                             std::shared_ptr<Buffer> data)
    : Payload(CRYPTO, 0, FIXED_LENGTH, CryptoContext::valid(code) ? ENCODABLE : CREATED),
      code_(code),
      context_(std::move(context)),
      rawOut_(std::move(data)) {
  if (!rawOut_) return;
  if (!context_ || context_->dataCode != code ||
      (code != CryptoContext::CRYPT_W_NULL_DATA && !context_->sharedKeyCrypto)) {
    setState(CREATED);
  }
  const size_t size = rawOut_->size();
  const size_t required = CryptoContext::requiredLength(code, size);
  if (size > MAX_DATA || FIXED_LENGTH + required + MAX_TAIL > MAX_DATA) {
    TLOG_FATAL << "Data buffer size too large: " << size
               << ", max is 64KiB minus headers, padding and integrity";
    setState(CREATED);
    return;
  }
  setLength(FIXED_LENGTH + required);
}

PayloadCrypto::PayloadCrypto(const IBuffer& body, uint8_t flags, ContextPtr context,
                             const ArenaAllocator<uint8_t>& where, Keep keep)
    : Payload(CRYPTO, flags, FIXED_LENGTH, DECODE_ERROR),
      code_(static_cast<CryptoContext::code_t>(0)),
      keptCopy_(where) {
  uint16_t code = 0;
  if (!body.read(code)) {
    TLOG_TRACE << "Decryption failed";
    TLOG(LogMask::USER1) << "Decryption failed";
    return;
  }
  code_ = static_cast<CryptoContext::code_t>(code);
  const size_t remaining = body.free();
  if (!context) {
    TLOG(LogMask::LOG) << "CryptoContext is not present";
    if (remaining > 0) keepBody(body.getPos(), remaining, keep);
    keptWhole_ = true;
    setState(DECODE_ENCRYPTED);
  } else if (context->forwarder) {
    TLOG_TRACE << "Forwarder context";
    context_ = std::move(context);
    setState(DECODE_ENCRYPTED);
  } else if (openChains >= MAX_NESTING) {
    TLOG_ERROR << "CRYPTO payload nested deeper than " << MAX_NESTING << " levels";
  } else {
    const size_t tail = CryptoContext::verificationLength(code_);
    // The ciphertext without its integrity tail.
    keepBody(body.getPos(), remaining >= tail ? remaining - tail : 0, keep);
    if (decrypt(context)) {
      if (hasPayloads()) {
        const OpenChain open;
        const IBuffer plain(*decrypted_);
        (void)readDecryptedPayloads(plain, context_, payloads_);  // always true
      }
      setState(DECODED);
    }
  }
  body.iSkip(remaining);
}

PayloadCrypto::~PayloadCrypto() = default;

void PayloadCrypto::keepBody(const uint8_t* data, size_t n, Keep keep) {
  if (n == 0) {
    kept_.emplace(nullptr, 0);
    return;
  }
  if (keep.inPlace()) {
    kept_.emplace(data, n);
    return;
  }
  keptCopy_.assign(data, data + n);
  kept_.emplace(keptCopy_.data(), keptCopy_.size());
}

bool PayloadCrypto::isEncodable() const {
  return state() == ENCODABLE && payloads_.isEncodable();
}

bool PayloadCrypto::isValid() const {
  const bool stateOk =
      state() == DECODED || (state() == DECODE_ENCRYPTED && context_ && context_->forwarder);
  if (!stateOk) {
    TLOG_TRACE << "PayloadCrypto bad state: " << state();
    return false;
  }
  return payloads_.isValid();
}

bool PayloadCrypto::insertPayload(std::shared_ptr<Payload> payload) {
  if (!payload || payload->type() == VERIFY) return false;
  payloads_.push_back(std::move(payload));
  setLength(FIXED_LENGTH + lengthEncrypted(0));
  setFlags(flags() | FLAG_CHAIN);
  return true;
}

void PayloadCrypto::payloadLengthChanged() { setLength(FIXED_LENGTH + lengthEncrypted(0)); }

size_t PayloadCrypto::lengthEncrypted(size_t n) const {
  if (n == 0) n = payloads_.length();
  const size_t required = CryptoContext::requiredLength(code_, n);
  if (required == 0) {
    TLOG_ERROR << "Algorithm NOT IMPLEMENTED code: " << code_ << " len: " << n;
  }
  return required;
}

bool PayloadCrypto::hasPayloads() const { return (flags() & FLAG_CHAIN) != 0 || !isDataCode(code_); }

bool PayloadCrypto::encode(OBuffer& out) const {
  return encodeWith(out, [this](OBuffer& o) {
    if (!o.write(static_cast<uint16_t>(code_))) return false;
    if (keptWhole_) {
      // Pass-through of a body received without a context.
      if (kept_ && !o.write(kept_->start(), kept_->size())) return false;
      setState(ENCODABLE);
      return true;
    }
    return encodeProtected(o);
  });
}

// The protected body after the code: R bytes, the integrity field of codes 10 and 8970 left as
// it was for CryptoContext::insertSharedIntegrity.
bool PayloadCrypto::encodeProtected(OBuffer& out) const {
  std::vector<uint8_t> plain;
  const uint8_t* text = nullptr;
  size_t n = 0;
  if (rawOut_) {
    if (!context_ || context_->dataCode != code_) return false;
    n = rawOut_->size();
    text = rawOut_->start();
  } else if (!hasPayloads() && decrypted_) {
    // Received raw data sent on again.
    n = decrypted_->size();
    text = decrypted_->data();
  } else {
    n = payloads_.length();
    plain.resize(n);
    OBuffer chain(plain.data(), plain.size());
    if (!payloads_.encode(chain) || chain.free() != 0) return false;
    text = plain.data();
  }
  const size_t required = lengthEncrypted(n);
  if (required == 0 || out.free() < required) return false;

  if (isPaddedNull(code_)) {
    const size_t tail = CryptoContext::verificationLength(code_);
    const size_t padded = required - tail;
    if (padded < n) return false;
    const uint8_t pad = static_cast<uint8_t>(padded - n);
    if (!out.write(text, n)) return false;
    for (size_t i = n; i < padded; ++i) out.iWrite(pad);
    out.iSkip(tail);
    return true;
  }
  switch (code_) {
    case CryptoContext::SIGN_W_PRIVATE_PKCS1:
    case CryptoContext::CRYPT_W_PUBLIC_PKCS1:
    case CryptoContext::CRYPT_W_PUBLIC_OAEP:
    case CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256:
      break;
    default:
      return false;
  }
  if (!context_) {
    TLOG_TRACE << "CryptoContext is missing";
    return false;
  }
  if (code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
    const std::shared_ptr<std::vector<uint8_t>> sealed =
        context_->encryptWithSharedKey(code_, text, n);
    const size_t tail = CryptoContext::verificationLength(code_);
    if (!sealed || sealed->size() + tail != required) {
      TLOG_TRACE << "Encryption failed";
      return false;
    }
    if (!out.write(sealed->data(), sealed->size())) return false;
    out.iSkip(tail);
    return true;
  }
  // Into a work buffer, so that a failed encryption leaves the output as it was.
  std::vector<uint8_t> sealed(required);
  const int written =
      (code_ & 3) == 1 ? context_->encryptWithPrivateKey(code_, text, n, sealed.data(), required)
                       : context_->encryptWithPublicKey(code_, text, n, sealed.data(), required);
  if (written < 0) {
    TLOG_TRACE << "Encryption failed";
    return false;
  }
  return out.write(sealed);
}

bool PayloadCrypto::decrypt(ContextPtr context) {
  context_ = std::move(context);
  const uint8_t* body = kept_ ? kept_->start() : nullptr;
  const size_t size = kept_ ? kept_->size() : 0;
  bool ok = false;
  if (isPaddedNull(code_)) {
    TLOG_TRACE << "Decrypting payload as CRYPT_W_NULL_DATA";
    if (size > 0) {
      const uint8_t pad = body[size - 1];
      if (pad <= size) {
        decrypted_ = std::make_shared<std::vector<uint8_t>>(body, body + (size - pad));
        ok = true;
      }
    }
  } else if (code_ == CryptoContext::SIGN_W_PRIVATE_PKCS1 ||
             code_ == CryptoContext::CRYPT_W_PUBLIC_PKCS1 ||
             code_ == CryptoContext::CRYPT_W_PUBLIC_OAEP) {
    if (context_) {
      TLOG_TRACE << "Context:\n" << *context_;
      auto plain = std::make_shared<std::vector<uint8_t>>(size);
      const int n =
          (code_ & 3) == 1
              ? context_->decryptWithRemotePublicKey(code_, body, size, plain->data(), size)
              : context_->decryptWithPrivateKey(code_, body, size, plain->data(), size);
      if (n >= 1) {
        plain->resize(static_cast<size_t>(n));
        decrypted_ = std::move(plain);
        ok = true;
      }
    }
  } else if (code_ == CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) {
    if (rawOut_) fatal("rawOut_ != 0");
    if (context_) {
      TLOG(LogMask::VERB1) << "Context:\n" << code_;
      TLOG(LogMask::VERB1) << "To be decrypted:\n" << BufPH(body, size, 0);
      decrypted_ = context_->decryptWithSharedKey(code_, body, size);
      if (decrypted_) {
        ok = true;
      } else {
        TLOG_ERROR << "decryption using shared key failed";
      }
    }
  }
  if (!ok) TLOG_TRACE << "Decryption failed";
  return ok;
}

bool PayloadCrypto::readDecryptedPayloads(const IBuffer& buffer, ContextPtr context,
                                          Payloads& list) {
  TLOG(LogMask::LOG) << "readDecryptedPayloads";
  while (buffer.free() > 0) {
    if (std::shared_ptr<Payload> payload = Payload::create(buffer, context)) {
      list.push_back(std::move(payload));
    }
  }
  return true;
}

bool PayloadCrypto::getCode(CryptoContext::code_t* code) const {
  if (code != nullptr) *code = code_;
  return true;
}

std::shared_ptr<Payload> PayloadCrypto::getPayload(type_t type, int index, int* count) const {
  std::shared_ptr<Payload> container;
  return payloads_.getPayload(type, index, container, count);
}

std::ostream& PayloadCrypto::print(std::ostream& os) const {
  printHeader(os, "CRYPTO");
  os << "Method       : " << CryptoContext::codeName(code_)
     << " (context:" << static_cast<const void*>(context_.get()) << ")\n";
  if (!payloads_.empty()) {
    return os << "Payloads(emb): -->\n" << payloads_ << "Payloads(emb): <--\n";
  }
  if (!kept_ && !decrypted_ && !rawOut_) return os << " none <--\n";
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  os << "Data(emb): -->";
  if (rawOut_) {
    bytes = rawOut_->start();
    size = rawOut_->size();
  } else if (decrypted_) {
    bytes = decrypted_->data();
    size = decrypted_->size();
  } else {
    bytes = kept_->start();
    const size_t tail = CryptoContext::verificationLength(code_);
    size = kept_->size() >= tail ? kept_->size() - tail : 0;
    os << " [tmp:" << size << "/" << kept_->used() << "] ";
  }
  os << " (" << size << " bytes)";
  // Plaintext is shown only when the CRYPTO module asks for it.
  const LogMask* mask = LogHandle::recordOf(Log::CRYPTO);
  size_t shown = 0;
  if (mask != nullptr && mask->enabled(LogMask::USER4)) {
    shown = size;
  } else if (mask != nullptr && mask->enabled(LogMask::USER3)) {
    shown = std::min(size, SHOWN_USER3);
  }
  if (shown > 0) os << '\n' << BufPH(bytes, shown, 0) << "Data(emb)";
  return os << " <--\n";
}

}  // namespace trelk
