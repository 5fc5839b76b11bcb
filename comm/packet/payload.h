#pragma once
// The payload chain that follows the packet header: typed, length-prefixed records laid end to
// end, and the one decoder that turns the next bytes of a buffer into the right payload object.
//
//  offset size field
//   0      1   type (Payload::type_t, the characters "0" to "R")
//   1      1   flags: 0x80 optional (an unknown type is kept as valid), 0x01 the CRYPTO body is a
//              chain; only these two bits are ever sent
//   2      2   length of the whole payload, these 4 bytes included
//   4      -   length - 4 body bytes
//
// Payloads are held by std::shared_ptr and are not copyable; one thread builds or reads a chain.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/packet/gateway_connection_id.h"
#include "comm/packet/ipx_data.h"
#include "crypto/certificate.h"
#include "crypto/crypto_context.h"
#include "util/arena.h"
#include "util/buffer.h"
#include "util/program_version.h"

namespace trelk {

class PeerCapability;
class Payloads;

class Payload : private boost::noncopyable {
 public:
  enum type_t : uint8_t {
    CERT = 0x30,
    SP_ID = 0x31,
    NONCE = 0x32,
    NONCE_ID = 0x33,
    NOTIFY = 0x34,
    IPX = 0x35,
    CRYPTO = 0x36,
    VERIFY = 0x37,
    GW = 0x38,
    EP = 0x39,
    VERSION = 0x3A,
    CAPABILITY = 0x3B,
    PIGGY = 0x3C,
    WINDOW = 0x3D,
    TIME = 0x3E,
    CP_ID = 0x3F,
    DESCR = 0x40,
    SACK = 0x41,
    STATS = 0x42,
    CONNECT_STATS = 0x43,
    RENDEZVOUS_STATS = 0x44,
    CONNECTION_STATS = 0x45,
    ATTACH_STATS = 0x46,
    PING = 0x47,
    SYSLOG_CONFIG = 0x48,
    GWWS = 0x49,
    SYSTEM_INFO = 0x4A,
    FINGERPRINT = 0x4B,
    PUSH = 0x4C,
    PUSH_DATA = 0x4D,
    STREAM_STATS = 0x4E,
    BASESTATION_AUTH = 0x4F,
    CONNECTION_INFO = 0x50,
    RANDOM = 0x51,
    KEY_ID = 0x52,
  };

  enum state_t {
    CREATED = 0,                  // built, not complete enough to encode
    ENCODABLE = 1,                // built for sending and complete
    DECODED = 2,                  // read without fault
    DECODE_ENCRYPTED = 3,         // a CRYPTO payload left undecrypted
    DECODE_ERROR = 4,             // unreadable body, or running past the end of the packet
    DECODE_UNKNOWN = 5,           // unknown type without the optional flag
    DECODE_UNKNOWN_OPTIONAL = 6,  // unknown type with the optional flag
  };

  static constexpr uint8_t FLAG_OPTIONAL = 0x80;
  static constexpr uint8_t FLAG_CHAIN = 0x01;
  static constexpr uint8_t WIRE_FLAGS = FLAG_OPTIONAL | FLAG_CHAIN;
  static constexpr size_t HEADER_LENGTH = 4;

  // How a reading constructor holds the body bytes it keeps: its own copy, or a view of them in
  // place. A view only of bytes that stay allocated and unchanged while the payload lives: a
  // packet's received bytes in the packet's arena, of which the payload is itself a piece. Only
  // the decoder can ask for a view, and only for those; everyone else gets copy().
  class Keep {
   public:
    static Keep copy() { return Keep(false); }
    bool inPlace() const { return inPlace_; }

   private:
    friend class Payload;
    explicit Keep(bool inPlace) : inPlace_(inPlace) {}
    bool inPlace_;
  };

  typedef boost::shared_ptr<CryptoContext> ContextPtr;
  typedef boost::asio::ip::tcp::endpoint tcp_endpoint;
  typedef boost::asio::ip::udp::endpoint udp_endpoint;

  // Decodes the payload at the buffer's cursor and moves the cursor behind it: by the declared
  // length whenever the 4 header bytes could be read (a length below 4 counts as 4, one past the
  // end as what is left), so that a chain reader stays aligned after a damaged payload. Returns
  // empty when no payload header could be read (the bytes read stay consumed) or its length is
  // below 4. A known type gets its class, an unknown one (or one whose class is not wired in the
  // type table) a PayloadUnknown. With a context, CRYPTO payloads decrypt at once and a CERT
  // payload's certificate becomes the context's unconfirmed certificate.
  static std::shared_ptr<Payload> create(const IBuffer& buffer, const ContextPtr& context);

  // The name of a type in the type table; "UNKNOWN" for codes without one.
  static const char* typeName(uint8_t type);
  std::string typeName() const { return typeName(type_); }
  static const char* stateName(int state);
  const char* stateName() const { return stateName(state_); }

  virtual ~Payload();

  uint8_t type() const { return type_; }
  uint8_t flags() const { return flags_; }
  state_t state() const { return state_; }

  virtual bool isEncodable() const { return state_ == ENCODABLE; }
  virtual bool isValid() const { return state_ == DECODED; }
  // Only CRYPTO holds payloads; false elsewhere.
  virtual bool insertPayload(std::shared_ptr<Payload> payload);
  // The whole payload length, header included; what the header is written with. Lists keep the
  // sum: a class changes its length only through setLength.
  virtual size_t length() const { return length_; }
  // Writes the payload; false, with the cursor back where it began, when it cannot.
  [[nodiscard]] virtual bool encode(OBuffer& out) const = 0;

  // Getters that every payload answers: false (or empty) when the payload does not carry the
  // value, so a reader may ask any payload without knowing its class.
  virtual std::shared_ptr<Certificate> getCert() const;
  // Whether getCert() gives a certificate; a CERT payload parses its bytes at most once to tell.
  virtual bool hasCert() const;
  virtual bool getNonce(size_t* length, const uint8_t** data) const;
  virtual bool getNonceId(uint32_t* id, size_t* length, const uint8_t** data) const;
  virtual bool getNotification(uint32_t* code, size_t* length, const uint8_t** data) const;
  virtual bool getPiggyback(uint32_t* id, size_t* length, const uint8_t** data) const;
  virtual bool getSPId(int& type, std::string& id) const;
  virtual bool getCPId(int& type, std::string& id) const;
  virtual bool getDescr(uint8_t& type, std::vector<uint8_t>& data) const;
  virtual bool getIPX(IPXdata* ipx, const uint8_t** extra, size_t* extraLength) const;
  virtual bool getSeq(uint32_t& seq) const;
  virtual bool getFlag(bool& value, uint8_t which) const;
  virtual bool getPnsId(uint16_t& id) const;
  virtual bool getGW(tcp_endpoint* endpoint, uint32_t* tsi, GatewayConnectionId* id) const;
  virtual bool getEP(tcp_endpoint* endpoint) const;
  virtual bool getEP(udp_endpoint* endpoint) const;
  virtual bool getVersion(ProgramVersion& version) const;
  virtual bool getCapabilities(PeerCapability& capabilities) const;
  virtual bool getCode(CryptoContext::code_t* code) const;
  virtual bool getPurpose(uint8_t& purpose) const;
  virtual bool getDataType(uint8_t& type) const;
  virtual bool getWindowInfo(const uint8_t*& data, size_t& length) const;
  virtual bool getTimeType(int& type) const;
  virtual bool getTime(long& time) const;
  virtual bool getVerification(const uint8_t*& data, size_t& length) const;
  virtual bool insertVerification(const uint8_t* data, size_t length);
  // The index-th payload of a type inside this one (CRYPTO only); empty, count untouched, here.
  virtual std::shared_ptr<Payload> getPayload(type_t type, int index, int* count) const;
  virtual size_t getNumPayloads() const;
  virtual bool decrypt(ContextPtr context);
  virtual std::ostream& print(std::ostream& os) const = 0;

  // For the classes' encode: type, flags & 0x81 and length(); false, cursor unmoved, when short.
  [[nodiscard]] bool encodeHeader(OBuffer& out) const;
  // "---- Payload : " name " l=" length " f=O" or " f=-", the other flag bits in hexadecimal in
  // parentheses when set, " s=" state and a line end.
  std::ostream& printHeader(std::ostream& os, const std::string& name) const;

 protected:
  Payload(uint8_t type, uint8_t flags, size_t length, state_t state)
      : type_(type), flags_(flags), length_(static_cast<uint16_t>(length)), state_(state) {}

  // Keeps the low 16 bits, as the wire does; the list holding the payload hears of a change.
  void setLength(size_t length) {
    const auto kept = static_cast<uint16_t>(length);
    if (kept == length_) return;
    length_ = kept;
    if (holder_ != nullptr) reportLength();
  }
  void setFlags(uint8_t flags) { flags_ = flags; }
  // Const: a pass-through encode marks a received payload as encodable again.
  void setState(state_t state) const { state_ = state; }

  // The header, then body(out); on any failure the cursor goes back to where the payload began.
  template <typename Body>
  bool encodeWith(OBuffer& out, Body body) const {
    uint8_t* const begin = out.getPos();
    if (encodeHeader(out) && body(out)) return true;
    rewind(out, begin);
    return false;
  }
  // Back to a position the cursor has passed, which cannot fail.
  static void rewind(const Buffer& buffer, uint8_t* position) { (void)buffer.goBack(position); }

 private:
  friend class Payloads;  // forward() changes states; the lists link back
  friend class Packet;    // decodes its received bytes with the create() below
  // As the public create, the payload made in the arena on its packet's reservation, from the
  // packet's received bytes. Those in the arena's block are never written again: the
  // byte-carrying and CRYPTO payloads keep views of them, which their own piece of the arena keeps
  // allocated however long a caller holds the payload.
  static std::shared_ptr<Payload> create(const IBuffer& buffer, const ContextPtr& context,
                                         const ArenaPtr& arena);
  static std::shared_ptr<Payload> create(const IBuffer& buffer, const ContextPtr& context,
                                         const ArenaPtr& arena, Keep keep);
  void reportLength() const;

  uint8_t type_;
  uint8_t flags_;
  uint16_t length_;
  mutable state_t state_;
  // The lists holding the payload (those of one thread at a time), and the one list when it is
  // the only one; not owned, each list unlinks itself.
  uint32_t holders_ = 0;
  Payloads* holder_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Payload& payload);

// A payload of a type this engine does not read: its body kept as received.
class PayloadUnknown : public Payload {
 public:
  // Copies every unread byte of the body; DECODE_UNKNOWN.
  explicit PayloadUnknown(const IBuffer& body);
  ~PayloadUnknown() override;

  bool isEncodable() const override { return false; }
  bool isValid() const override { return state() == DECODE_UNKNOWN_OPTIONAL; }
  // Never: the engine does not pass on what it cannot read.
  [[nodiscard]] bool encode(OBuffer& out) const override;
  std::ostream& print(std::ostream& os) const override;

  const std::vector<uint8_t>& body() const { return body_; }

 private:
  friend class Payload;
  std::vector<uint8_t> body_;
};

}  // namespace trelk
