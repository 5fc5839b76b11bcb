#pragma once
// Byte-carrying payloads and the TIME payload. Bodies after the 4-byte payload header:
//
//   NONCE 0x32, RANDOM 0x51, KEY_ID 0x52   n bytes                       length 4 + n
//   NONCE_ID 0x33                          u32 nonce id, n bytes         length 8 + n
//   NOTIFY 0x34                            u32 notification code, n data  length 8 + n
//   PIGGY 0x3C                             u32 piggyback id, n data       length 8 + n
//   TIME 0x3E                              u8 time type, u32 time (s)     length 9
//
// All of them have flags 0. Reading constructors take exactly the body and start in
// DECODE_ERROR; asked by the decoder to, they hold a view of the body's bytes, else a copy. RANDOM
// carries key-derivation input, so its print shows only its byte count.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <vector>

#include <boost/optional.hpp>
#include <gsl/span>

#include "comm/packet/payload.h"

namespace trelk {

class PayloadNonce : public Payload {
 public:
  // Copies n bytes when n > 0 and bytes is given, else holds none; ENCODABLE. The bytes are kept
  // where the allocator says.
  PayloadNonce(size_t n, const uint8_t* bytes, const ArenaAllocator<uint8_t>& where = {});
  // A NONCE with a copy of what other.getNonce yields.
  explicit PayloadNonce(const Payload& other);
  // Reads the body: with id, a u32 into *id first (missing: DECODE_ERROR), then every remaining
  // byte; DECODED, also with no bytes.
  PayloadNonce(const IBuffer& body, uint32_t* id, const ArenaAllocator<uint8_t>& where = {},
               Keep keep = Keep::copy());
  ~PayloadNonce() override;

  // Makes this a fresh NONCE of n bytes, as the building constructor does.
  void init(size_t n, const uint8_t* bytes);

  [[nodiscard]] bool encode(OBuffer& out) const override;
  // The bytes after the fixed part and their count; always true.
  bool getNonce(size_t* length, const uint8_t** data) const override;
  std::ostream& print(std::ostream& os) const override;
  // Always engaged: a copy of the bytes, empty when there are none.
  virtual operator boost::optional<std::vector<uint8_t>>() const;

  // The bytes held: valid as long as this payload, until init().
  gsl::span<const uint8_t> bytes() const { return gsl::span<const uint8_t>(data_, size_); }

 protected:
  PayloadNonce(uint8_t type, size_t fixedLength, size_t n, const uint8_t* bytes,
               const ArenaAllocator<uint8_t>& where = {});
  // A reader's start: no bytes, DECODE_ERROR.
  explicit PayloadNonce(uint8_t type, const ArenaAllocator<uint8_t>& where = {});
  // The receiving steps; the id is read only when id is given.
  void decodeBody(const IBuffer& body, uint32_t* id, Keep keep);

 private:
  // What bytes_ holds becomes the bytes held.
  void holdCopy();

  ArenaBytes bytes_;
  // The bytes held: bytes_, or a view of received bytes.
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class PayloadRandom : public PayloadNonce {
 public:
  PayloadRandom(size_t n, const uint8_t* bytes);
  explicit PayloadRandom(const IBuffer& body, Keep keep = Keep::copy());
  ~PayloadRandom() override;
  // Only the byte count: the bytes are local key-derivation input.
  std::ostream& print(std::ostream& os) const override;
};

class PayloadKeyId : public PayloadNonce {
 public:
  PayloadKeyId(size_t n, const uint8_t* bytes);
  explicit PayloadKeyId(const IBuffer& body, Keep keep = Keep::copy());
  ~PayloadKeyId() override;
};

class PayloadNonceId : public PayloadNonce {
 public:
  PayloadNonceId(uint32_t id, size_t n, const uint8_t* bytes);
  // Reads the u32 and the rest as bytes.
  explicit PayloadNonceId(const IBuffer& body, Keep keep = Keep::copy());
  ~PayloadNonceId() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  bool getNonceId(uint32_t* id, size_t* length, const uint8_t** data) const override;
  std::ostream& print(std::ostream& os) const override;

  uint32_t id() const { return id_; }

 protected:
  PayloadNonceId(uint8_t type, uint32_t id, size_t n, const uint8_t* bytes);
  PayloadNonceId(uint8_t type, const IBuffer& body, Keep keep);

 private:
  uint32_t id_ = 0;
};

class PayloadNotify : public PayloadNonceId {
 public:
  enum notification_t : uint32_t {
    ATTACH_OK = 1,
    ATTACH_CLOSE = 2,
    MICRO_ACK = 3,
    MICRO_CLOSED = 4,
    MICRO_NO_ANSWER = 5,
    ERROR = 0x8000,  // codes from here on are errors
    ERROR_UNKNOWN_SERVER = 0x8001,
    ERROR_SP_CERTIFICATE = 0x8002,
    ERROR_CP_CERTIFICATE = 0x8003,
    ERROR_CP_ACCESS = 0x8004,
    ERROR_PROTOCOL_VERSION = 0x8005,
    ERROR_BAD_CERT_ID = 0x8006,
    ERROR_UNKNOWN_MICRO = 0x8007,
    ERROR_ENCR_MISMATCH = 0x8008,
    ERROR_BUSY_MICRO = 0x8009,
    ERROR_MICRO_REQ_ERR = 0x800A,
    ERROR_MICRO_REATTACHING = 0x800B,
    ERROR_MICRO_SELF_SIGNED = 0x800C,
    ERROR_CP_ACCESS_BS = 0x800D,
  };
  // The code's name; null for a code without one.
  static const char* notificationName(uint32_t code);

  PayloadNotify(uint32_t code, size_t n, const uint8_t* data);
  explicit PayloadNotify(const IBuffer& body, Keep keep = Keep::copy());
  ~PayloadNotify() override;

  bool getNotification(uint32_t* code, size_t* length, const uint8_t** data) const override;
  std::ostream& print(std::ostream& os) const override;

 protected:
  PayloadNotify(uint8_t type, uint32_t id, size_t n, const uint8_t* data);
  PayloadNotify(uint8_t type, const IBuffer& body, Keep keep);
};

class PayloadPiggy : public PayloadNotify {
 public:
  PayloadPiggy(uint32_t id, size_t n, const uint8_t* data);
  explicit PayloadPiggy(const IBuffer& body, Keep keep = Keep::copy());
  ~PayloadPiggy() override;

  bool getPiggyback(uint32_t* id, size_t* length, const uint8_t** data) const override;
  std::ostream& print(std::ostream& os) const override;
};

class PayloadTime : public Payload {
 public:
  // Time type 0, the time now; ENCODABLE.
  PayloadTime();
  explicit PayloadTime(const IBuffer& body);
  ~PayloadTime() override;

  // Writes the time type and the time of encoding, which also becomes the payload's time.
  [[nodiscard]] bool encode(OBuffer& out) const override;
  bool getTimeType(int& type) const override;
  // Only for time type 0.
  bool getTime(long& time) const override;
  std::ostream& print(std::ostream& os) const override;

 private:
  uint8_t timeType_ = 0;
  mutable uint32_t time_ = 0;
};

}  // namespace trelk
