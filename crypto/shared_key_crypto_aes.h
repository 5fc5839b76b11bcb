#pragma once
// Data ciphers of an established connection: both ends hold the same key material and protect
// every data packet with it. SharedKeyCryptoAES is AES-128-CBC with a fresh IV per packet and a
// 16-byte truncated HMAC-SHA256 tag over the whole packet.
//
// A data packet on the wire ends with the CRYPTO payload's body and the tag:
//
//   +-----------------+------+--------+----------------------+---------+
//   | header, payloads| code | IV (16)| AES-CBC ciphertext   | tag (16)|
//   +-----------------+------+--------+----------------------+---------+
//   |<---------------- covered by the tag --------------------->|
//
// Not safe for concurrent use: the cipher, MAC and IV generator contexts keep state across calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/hmac_sha256.h"
#include "crypto/openssl_util.h"
#include "util/object_tracker.h"

namespace trelk {

class SharedKeyCrypto {
 public:
  virtual ~SharedKeyCrypto() = default;
  // IV followed by the ciphertext; empty on failure.
  virtual std::shared_ptr<std::vector<uint8_t>> encrypt(const uint8_t* data, size_t len) = 0;
  // Takes IV and ciphertext and gives the plaintext; empty on failure.
  virtual std::shared_ptr<std::vector<uint8_t>> decrypt(const uint8_t* data, size_t len) = 0;
  // Writes the tag over the last integritySize() bytes of a whole encoded packet of len bytes.
  virtual bool insertSharedIntegrity(uint8_t* buf, size_t len) = 0;
  // Checks the tag at the end of a whole received packet, in constant time.
  virtual bool verifySharedIntegrity(const uint8_t* buf, size_t len) = 0;
  virtual size_t integritySize() = 0;
};

class SharedKeyCryptoAES : public SharedKeyCrypto {
 public:
  static constexpr size_t KEY_MATERIAL_SIZE = 96;
  static constexpr size_t IV_SIZE = 16;
  static constexpr size_t TAG_SIZE = 16;

  // A cipher keyed from the first 96 bytes of material; empty when it holds fewer or the library
  // cannot set up a context. client selects the key assignment: a peer made with the opposite
  // flag on the same material sends with this one's receive keys and the other way round.
  //
  //   bytes    client true        client false
  //   0..15    send cipher key    receive cipher key
  //   16..31   receive cipher key send cipher key
  //   32..63   send MAC key       receive MAC key
  //   64..95   receive MAC key    send MAC key
  static std::shared_ptr<SharedKeyCryptoAES> create(const std::vector<uint8_t>& material,
                                                    bool client);

  SharedKeyCryptoAES();
  ~SharedKeyCryptoAES() override;
  SharedKeyCryptoAES(const SharedKeyCryptoAES&) = delete;
  SharedKeyCryptoAES& operator=(const SharedKeyCryptoAES&) = delete;

  // Keys every context; false at the first step that fails.
  bool init(const std::vector<uint8_t>& material, bool client);

  // The IV of the next packet: the previous IV encrypted under the generator's secret random key.
  std::array<uint8_t, IV_SIZE> getIv();

  std::shared_ptr<std::vector<uint8_t>> encrypt(const uint8_t* data, size_t len) override;
  std::shared_ptr<std::vector<uint8_t>> decrypt(const uint8_t* data, size_t len) override;
  bool insertSharedIntegrity(uint8_t* buf, size_t len) override;
  bool verifySharedIntegrity(const uint8_t* buf, size_t len) override;
  size_t integritySize() override { return TAG_SIZE; }

 private:
  // Keyed at init; each serves every packet without being set up again.
  HmacSha256 sendMac_;
  HmacSha256 receiveMac_;
  // AES-128-CBC without padding under the send and the receive key; their chains run on from
  // packet to packet.
  EVPCipherCtxPtr encryption_;
  EVPCipherCtxPtr decryption_;
  EVPCipherCtxPtr ivGenerator_;
  // The chain value each of the two holds (the last ciphertext block it saw); empty before the
  // first packet and after a failed pass, when the next packet restarts the context.
  std::optional<std::array<uint8_t, IV_SIZE>> encryptionChain_;
  std::optional<std::array<uint8_t, IV_SIZE>> decryptionChain_;
  ObjectTracker tracker_;
};

}  // namespace trelk
