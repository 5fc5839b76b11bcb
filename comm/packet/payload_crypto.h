#pragma once
// CRYPTO 0x36: a 16-bit crypto code followed by a body the code protects: an inner payload chain
// (handshakes; flag 0x01) or raw data (data packets). Body after the 4-byte payload header:
//
//  offset size field
//   0      2   crypto code (CryptoContext::code_t)
//   2      R   protected body, R = CryptoContext::requiredLength(code, n), n the plaintext size
//
// Protected body per code:
//   1    plaintext, R - n padding bytes each holding R - n (R a multiple of 128)
//   2    plaintext, R - n padding bytes (1 or 2) each holding R - n
//   10   plaintext, (R - 2) - n padding bytes (1 or 2) each holding that count, then a 2-byte
//        integrity field
//   21   encryptWithPrivateKey output (128 bytes per started 116 plaintext bytes)
//   22   encryptWithPublicKey output (128 bytes per started 116)
//   38   encryptWithPublicKey output (128 bytes per started 86)
//   8970 16-byte IV and the CBC ciphertext (R - 16 bytes), then a 16-byte integrity field
// The integrity fields of codes 10 and 8970 are left for CryptoContext::insertSharedIntegrity,
// which writes them over the whole encoded packet; such a payload is the last of its packet.
// Code 4618 has a length rule only and neither encodes nor decodes.
//
// A received payload decrypts its body in its reading constructor when given a context. It keeps
// the bytes it needs as a copy, or, given a view by its packet's decoder, as a view of the packet's
// received bytes, which its own piece of the packet's arena keeps: either way a payload handed out
// by a lookup stays sound after its packet is gone.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

#include "comm/packet/payload.h"
#include "comm/packet/payloads.h"

namespace trelk {

class PayloadCrypto : public Payload, private PayloadsOwner {
 public:
  // Largest raw data block; the payload with its padding and tail must also fit a packet.
  static constexpr size_t MAX_DATA = 65535;

  // ENCODABLE when the code is valid, else CREATED. With data (raw bytes from its start to its
  // end): encodable only with a context whose dataCode is code and, unless code is 10, whose data
  // cipher is set up; data too large for a packet stays CREATED after a fatal-level line.
  PayloadCrypto(CryptoContext::code_t code, ContextPtr context,
                std::shared_ptr<Buffer> data = nullptr);
  // The receiving constructor: body holds exactly the payload body, flags the header's flags. A
  // payload inside four opened CRYPTO payloads is not opened: DECODE_ERROR. The copy of the body
  // it keeps goes where `where` says, unless keep asks for a view.
  PayloadCrypto(const IBuffer& body, uint8_t flags, ContextPtr context,
                const ArenaAllocator<uint8_t>& where = {}, Keep keep = Keep::copy());
  ~PayloadCrypto() override;

  bool isEncodable() const override;
  // DECODED (or DECODE_ENCRYPTED under a forwarder context) and every inner payload valid.
  bool isValid() const override;
  // Appends to the inner chain and sets the chain flag; refuses null and VERIFY.
  bool insertPayload(std::shared_ptr<Payload> payload) override;
  [[nodiscard]] bool encode(OBuffer& out) const override;
  bool getCode(CryptoContext::code_t* code) const override;
  std::shared_ptr<Payload> getPayload(type_t type, int index, int* count) const override;
  size_t getNumPayloads() const override { return payloads_.size(); }
  // Decrypts the kept body with the context, which becomes the payload's context.
  bool decrypt(ContextPtr context) override;
  std::ostream& print(std::ostream& os) const override;
  // The plaintext once decrypted; null otherwise.
  virtual std::shared_ptr<std::vector<uint8_t>> getData() const { return decrypted_; }

  // requiredLength(code, n), n = 0 standing for the inner chain's length; 0 is logged.
  size_t lengthEncrypted(size_t n) const;
  // The chain flag is set, or the code is not a data code.
  bool hasPayloads() const;
  const Payloads& payloads() const { return payloads_; }

  // Decodes every payload of the buffer into list; always true.
  static bool readDecryptedPayloads(const IBuffer& buffer, ContextPtr context, Payloads& list);

 private:
  [[nodiscard]] bool encodeProtected(OBuffer& out) const;
  // An inner payload's length changed: the length follows, as on an insert.
  void payloadLengthChanged() override;
  // The n bytes become the kept body, copied or seen in place.
  void keepBody(const uint8_t* data, size_t n, Keep keep);

  CryptoContext::code_t code_;
  ContextPtr context_;
  Payloads payloads_{this};
  // A received body: the ciphertext without its integrity tail once a decryption was tried, the
  // whole body after the code when there was no context. Over keptCopy_ or received bytes.
  std::optional<IBuffer> kept_;
  ArenaBytes keptCopy_;
  // kept_ is the whole body after the code, received without a context: encode passes it on.
  bool keptWhole_ = false;
  std::shared_ptr<Buffer> rawOut_;
  std::shared_ptr<std::vector<uint8_t>> decrypted_;
};

}  // namespace trelk
