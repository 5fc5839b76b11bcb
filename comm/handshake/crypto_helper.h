#pragma once
// The data phase of one connection: turns blocks of user bytes into protected DATA packets
// (header, optional leading payloads, a CRYPTO payload under the connection's data code, the
// integrity tail) and checks, decrypts and classifies every packet that arrives. Keeps the last
// notification the peer sent until the framing fetches it.
//
// No lock: the framing makes every call for one connection under its own mutex; the context and
// its data cipher are not safe for unserialised use either.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "crypto/crypto_context.h"
#include "util/tsi.h"

namespace trelk {

class FacadeContext;

class CryptoHelper {
 public:
  typedef boost::shared_ptr<CryptoContext> ContextPtr;

  // From a finished handshake: its TSI, agreed protocol version and crypto context (or the one
  // given).
  static std::shared_ptr<CryptoHelper> createStdHelper(boost::shared_ptr<FacadeContext> facade);
  static std::shared_ptr<CryptoHelper> createStdHelper(boost::shared_ptr<FacadeContext> facade,
                                                       ContextPtr context);
  static std::shared_ptr<CryptoHelper> createHelper(ContextPtr context, TSI tsi, uint8_t version);

  explicit CryptoHelper(boost::shared_ptr<FacadeContext> facade);
  CryptoHelper(boost::shared_ptr<FacadeContext> facade, ContextPtr context);
  CryptoHelper(ContextPtr context, TSI tsi, uint8_t version);
  // Shares context, TSI and version; starts again with DATA, sequence 0 and no notification.
  CryptoHelper(const CryptoHelper& other);
  CryptoHelper& operator=(const CryptoHelper&) = delete;

  // The packet type of the packets built from now on; the sequence starts again at 0.
  void init(uint8_t type);
  bool hasNullCrypto() const;

  // The encoded packet, or empty. extra goes before the CRYPTO payload (a payload the packet
  // refuses is skipped); seq, when given, is used instead of the own sequence, which then stays;
  // usedSeq receives the number written.
  std::shared_ptr<Packet> encryptPacket(const uint8_t* data, size_t len, uint16_t tag,
                                        const std::vector<std::shared_ptr<Payload>>& extra,
                                        const uint16_t* seq, uint8_t retrans, uint16_t& usedSeq);
  std::shared_ptr<Packet> encryptPacket(const uint8_t* data, size_t len, uint16_t tag);

  // True when the packet is accepted: its data are then in its CRYPTO payload's decrypted data,
  // or it carried a notification.
  [[nodiscard]] bool decryptOne(std::shared_ptr<Packet> packet);

  // Hands out and clears the pending notification; false, arguments untouched, when none.
  bool getAndResetNotification(uint32_t& code, uint16_t& value);

  uint16_t sequence() const { return sequence_; }
  // The number the next packet without a given sequence carries.
  void setSequence(uint16_t sequence) { sequence_ = sequence; }
  const TSI& tsi() const { return tsi_; }
  uint8_t version() const { return version_; }
  uint8_t type() const { return type_; }
  const ContextPtr& context() const { return context_; }

 private:
  ContextPtr context_;
  TSI tsi_;
  uint8_t version_;
  uint8_t type_ = Header::DATA;
  uint16_t sequence_ = 0;
  uint32_t notificationCode_ = 0;
  uint16_t notificationValue_ = 0;
};

}  // namespace trelk
