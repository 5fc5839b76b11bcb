#pragma once
// One packet of the peer-to-peer protocol: the header and the payload chain behind it.
//
//  offset   size  field
//   0       16-26 header (type, TSI, flags, sequence, total length, optional controller part, tag)
//   hdr     -     payloads end to end; a VERIFY payload, when present, is last and its
//                 verification bytes close the packet
//
// An outgoing packet is built from a type and ids, filled with payloads and encoded once into an
// output buffer of exactly its length. A received packet copies the bytes of one datagram into its
// arena, decodes its header at once and its payloads on request. Its payloads are pieces of that
// arena and read their bytes there in place: each holds the arena, whose block is freed only with
// the last piece and whose received bytes are never written again, so a payload a caller keeps
// stays sound after its packet is gone. Held by std::shared_ptr, not copyable, used by one thread
// at a time.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <gsl/span>

#include "comm/packet/header.h"
#include "comm/packet/payload.h"
#include "comm/packet/payloads.h"
#include "crypto/crypto_context.h"
#include "crypto/keyed_hash.h"
#include "util/arena.h"
#include "util/buffer.h"
#include "util/object_tracker.h"
#include "util/trelkendpoint.h"
#include "util/tsi.h"

namespace trelk {

class Packet : private boost::noncopyable, private PayloadsOwner {
  // Only create() names the arena a received packet is made in.
  class InArena {
    friend class Packet;
    explicit InArena(ArenaPtr a) : arena(std::move(a)) {}
    ArenaPtr arena;
  };

 public:
  enum state_t {
    ENCODABLE = 0,     // built for sending; payloads may be added
    ENCODED = 1,       // the output buffer holds the encoded packet
    DECODED = 2,       // received bytes whose header decoded
    DECODE_ERROR = 3,  // received bytes whose header did not decode
  };
  typedef boost::shared_ptr<CryptoContext> ContextPtr;

  // Header for the type, version 2, TSI zero.
  explicit Packet(Header::type_t type);
  Packet(Header::type_t type, TSI tsi);
  // The part goes into the client part for PROBE and CP_REQ_SP, into the server part for
  // SP_ATTACH. Another type or a zero part ends the process: a caller's programming error.
  Packet(uint8_t version, Header::type_t type, uint32_t part);
  // U_INVITE with a non-zero controller part also gets flag 0x80.
  Packet(uint8_t version, Header::type_t type, const TSI& tsi, uint16_t sequence, uint16_t tag);
  // The answer to a request: its header with the response flag, the server part filled in for
  // CP_REQ_SP and CP_CONN_SP (zero ends the process) and, when non-zero, for U_INVITE.
  Packet(uint8_t version, std::shared_ptr<Packet> request, uint32_t serverPart);
  // The answer to a request with the controller part filled in for SP_ATTACH and CP_REQ_SP (zero
  // ends the process).
  Packet(uint8_t version, std::shared_ptr<Packet> request, uint64_t controllerPart);
  // A received packet: a private copy of the bytes; DECODED when the header decodes, else
  // DECODE_ERROR.
  Packet(const gsl::span<uint8_t>& bytes, Endpoint from);
  // A received packet from the buffer's whole content, start to end.
  Packet(const Buffer& bytes, Endpoint from);
  // As the received packet above, made by create() inside the arena it is given.
  Packet(InArena in, const gsl::span<uint8_t>& bytes);
  // The header as given, no payloads, no buffers; DECODED.
  explicit Packet(Header header);
  virtual ~Packet();

  // A received packet made, with its copy of the bytes and the payloads read from them, in one
  // block: one allocation per datagram.
  static std::shared_ptr<Packet> create(const gsl::span<uint8_t>& bytes);
  static std::shared_ptr<Packet> createMicroInviteResponsePacket();
  // A new received packet from the input's received bytes, forwarded: ENCODED with the same bytes
  // when its header decoded.
  static std::shared_ptr<Packet> createOutputPacketFromInputPacket(std::shared_ptr<Packet> input);

  const Header& header() const { return header_; }
  const TSI& tsi() const { return header_.tsi(); }
  uint32_t tsiCP() const { return header_.tsi().cp; }
  uint32_t tsiSP() const { return header_.tsi().sp; }
  uint64_t tsiCO() const { return header_.tsi().co; }
  Header::type_t type() const { return header_.type(); }
  uint8_t version() const { return header_.version(); }
  uint16_t sequence() const { return header_.sequence(); }
  uint16_t tag() const { return header_.tag(); }
  uint16_t lengthFromHeader() const { return header_.length(); }
  void setHeaderRetrans(uint8_t count) { header_.setRetrans(count); }
  uint8_t getHeaderRetrans() const { return header_.getRetrans(); }
  bool isResponse() const { return (header_.flags() & Header::FLAG_RESPONSE) != 0; }
  bool isException() const { return (header_.flags() & Header::FLAG_EXCEPTION) != 0; }
  void setException() { header_.modifyFlags(Header::FLAG_EXCEPTION, 0); }
  bool isMicro() const { return (header_.type() & 0x80) != 0; }
  bool isData() const { return header_.type() == Header::DATA; }
  // Stores the controller part; an encoded packet gets its header written again in place (flag
  // 0x80 must already be set for the part to appear).
  void setCO(const uint64_t& co);

  // Appends and recomputes the total length; false for null and after a VERIFY payload.
  bool insertPayload(std::shared_ptr<Payload> payload);
  // Makes a T from the arguments in the packet's own memory and appends it as insertPayload does;
  // empty after a VERIFY payload. A T that can keep its bytes in that memory too is given it.
  template <typename T, typename... Args>
  std::shared_ptr<T> addPayload(Args&&... args) {
    if (hasVerify()) return nullptr;
    const ArenaPtr& memory = arena();
    std::shared_ptr<T> payload;
    if constexpr (std::is_constructible<T, Args&&..., const ArenaAllocator<uint8_t>&>::value) {
      payload =
          std::allocate_shared<T>(ArenaAllocator<T>::prepaid(memory), std::forward<Args>(args)...,
                                  ArenaAllocator<uint8_t>::inner(memory));
    } else {
      payload =
          std::allocate_shared<T>(ArenaAllocator<T>::prepaid(memory), std::forward<Args>(args)...);
    }
    (void)insertPayload(payload);
    return payload;
  }
  // Removes that very payload object; false when it is not in the list.
  bool removePayload(std::shared_ptr<Payload> payload);
  // The index-th payload of the type, the payloads inside CRYPTO payloads counted in place;
  // container gets the holding CRYPTO payload, or is emptied for a top-level match.
  std::shared_ptr<Payload> getPayload(Payload::type_t type, std::shared_ptr<Payload>& container,
                                      int index) const;
  const Payloads& payloads() const { return payloads_; }
  size_t countPayloads() const { return payloads_.size(); }
  // Header length plus the payloads' lengths.
  size_t length() const;
  // Decodes the chain of a received packet, decrypting CRYPTO payloads with the context. False
  // only when the header did not decode; damaged payloads stay in the list and make isValid false.
  bool readPayloads(ContextPtr context);
  bool readPayloads();

  // Encodes once into a new output buffer of exactly the packet's length; true at once when
  // already ENCODED.
  [[nodiscard]] bool encode();
  // Header and payloads at the cursor; on failure false with the cursor back where it was.
  [[nodiscard]] bool encode(OBuffer& out);
  // encode(), then the output buffer; empty when encoding failed.
  std::shared_ptr<OBufferOwner> getEncodedBuffer();
  OBufferOwner* getOBuffer() const { return out_.get(); }
  // DECODED only: the output buffer becomes a copy of the received bytes, the state ENCODED.
  bool forward();

  bool hasVerify() const { return payloads_.endsWithVerify(); }
  // The VERIFY payload's verification size; 0 without one.
  size_t verificationLength() const;
  // After encode(): the bytes go into the VERIFY payload and behind the encoded packet. False
  // without output buffer or VERIFY, for a size other than the reserved one, or without room.
  [[nodiscard]] bool insertVerification(const KeyedHash& hash);
  [[nodiscard]] bool insertVerification(const uint8_t* bytes, size_t length);
  bool getVerification(const uint8_t*& bytes, size_t& length) const;

  // The shared-key integrity tail of the whole received packet, under the context's data code.
  bool verifySharedIntegrity(ContextPtr context) const;

  state_t state() const { return state_; }
  static const char* stateName(int state);
  const char* stateName() const { return stateName(state_); }
  bool isHeaderValid() const { return state_ == DECODED; }
  bool isEncodable() const { return state_ == ENCODABLE && payloads_.isEncodable(); }
  // DECODED and every payload valid.
  bool isValid() const;
  const uint8_t* getIBufPtr() const { return in_ ? in_->start() : nullptr; }
  size_t getIBufLen() const { return in_ ? in_->size() : 0; }
  const Endpoint& endpoint() const { return endpoint_; }

  // The total length at offset 14 of a packet in a byte stream: 0 for fewer than 16 bytes or a
  // length beyond count.
  static size_t lengthFromBuffer(const uint8_t* bytes, size_t count);

  std::ostream& print(std::ostream& os) const;
  // computed length "/" version "/" type name " " Request|Response "/" sequence
  std::string getDesc() const;

 private:
  void receive(const uint8_t* bytes, size_t count);
  // A payload's length changed after it was added: the length field follows until encoded.
  void payloadLengthChanged() override;
  // The memory this packet's payloads and buffers are made in, made on first use.
  const ArenaPtr& arena();

  Header header_;
  Payloads payloads_{this};
  std::shared_ptr<OBufferOwner> out_;
  // The received bytes, in the arena.
  std::optional<IBuffer> in_;
  Endpoint endpoint_;
  ArenaPtr arena_;
  ObjectTracker tracker_;
  state_t state_ = ENCODABLE;
};

std::ostream& operator<<(std::ostream& os, const Packet& packet);

// Print holders that keep a reference to a packet.
struct PacketPH {
  explicit PacketPH(const Packet& p) : packet(p) {}
  const Packet& packet;
};
struct PacketBodyPH {
  explicit PacketBodyPH(const Packet& p) : packet(p) {}
  const Packet& packet;
};
// One header line; brief leaves out the TSI and the version, sequence and retransmission part.
struct PacketHdrPH {
  PacketHdrPH(const Packet& p, bool b) : packet(p), brief(b) {}
  const Packet& packet;
  bool brief;
};
std::ostream& operator<<(std::ostream& os, const PacketPH& ph);
std::ostream& operator<<(std::ostream& os, const PacketBodyPH& ph);
std::ostream& operator<<(std::ostream& os, const PacketHdrPH& ph);

}  // namespace trelk
