#include "comm/packet/payload.h"

#include <iomanip>
#include <ostream>
#include <sstream>

#include "base/log.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_push.h"
#include "comm/packet/payload_stats.h"
#include "comm/packet/payload_stream.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payload_typed_buf.h"
#include "comm/packet/payload_verify.h"
#include "comm/packet/payload_version.h"
#include "comm/packet/payloads.h"
#include "util/big_endian.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {
namespace {

// What a reading constructor may be given besides the body.
struct ReaderInput {
  uint8_t type;
  uint8_t flags;
  uint16_t length;
  const Payload::ContextPtr& context;
  // Where the payload is made; empty: the heap.
  const ArenaPtr& arena;
  // Whether the body may be kept as a view.
  Payload::Keep keep;
};

// A payload made where the input says, with the arguments given.
template <typename T, typename... Args>
std::shared_ptr<Payload> make(const ReaderInput& input, Args&&... args) {
  if (!input.arena) return std::make_shared<T>(std::forward<Args>(args)...);
  return std::allocate_shared<T>(ArenaAllocator<T>::prepaid(input.arena),
                                 std::forward<Args>(args)...);
}

typedef std::shared_ptr<Payload> (*Reader)(const IBuffer& body, const ReaderInput& input);

template <typename T>
std::shared_ptr<Payload> read(const IBuffer& body, const ReaderInput& input) {
  return make<T>(input, body);
}

// A class that may keep a view of its body.
template <typename T>
std::shared_ptr<Payload> readKept(const IBuffer& body, const ReaderInput& input) {
  return make<T>(input, body, input.keep);
}

std::shared_ptr<Payload> readNonce(const IBuffer& body, const ReaderInput& input) {
  return make<PayloadNonce>(input, body, nullptr, ArenaAllocator<uint8_t>::inner(input.arena),
                            input.keep);
}

std::shared_ptr<Payload> readPing(const IBuffer& body, const ReaderInput& input) {
  return make<PayloadPing>(input, body, input.length);
}

std::shared_ptr<Payload> readCrypto(const IBuffer& body, const ReaderInput& input) {
  return make<PayloadCrypto>(input, body, input.flags, input.context,
                             ArenaAllocator<uint8_t>::inner(input.arena), input.keep);
}

std::shared_ptr<Payload> readSyslogConfig(const IBuffer& body, const ReaderInput& input) {
  return make<PayloadSyslogConfig>(input, body, input.length);
}

std::shared_ptr<Payload> readBasestationAuth(const IBuffer& body, const ReaderInput& input) {
  return make<PayloadBasestationAuth>(input, Payload::BASESTATION_AUTH, body);
}

struct Row {
  Payload::type_t type;
  const char* name;
  // Null: the class is not part of this engine yet and the payload is kept as an unknown one.
  Reader reader;
  // Decoding logs "- payload <name>: <object>" at the log level.
  bool logsDecode;
};

// The type table: one row per code from 0x30 on, in code order. A payload family is wired in
// here and nowhere else.
constexpr Row TYPES[] = {
    {Payload::CERT, "CERT", &read<PayloadCert>, true},
    {Payload::SP_ID, "SP_ID", &read<PayloadSPId>, true},
    {Payload::NONCE, "NONCE", &readNonce, true},
    {Payload::NONCE_ID, "NONCE_ID", &readKept<PayloadNonceId>, true},
    {Payload::NOTIFY, "NOTIFY", &readKept<PayloadNotify>, true},
    {Payload::IPX, "IPX", &read<PayloadIPX>, true},
    {Payload::CRYPTO, "CRYPTO", &readCrypto, true},
    {Payload::VERIFY, "VERIFY", &read<PayloadVerify>, true},
    {Payload::GW, "GW", &read<PayloadGW>, true},
    {Payload::EP, "EP", &read<PayloadEP>, true},
    {Payload::VERSION, "VERSION", &read<PayloadVersion>, true},
    {Payload::CAPABILITY, "CAPABILITY", &read<PayloadCapability>, true},
    {Payload::PIGGY, "PIGGY", &readKept<PayloadPiggy>, true},
    {Payload::WINDOW, "WINDOW", &read<PayloadWindow>, true},
    {Payload::TIME, "TIME", &read<PayloadTime>, true},
    {Payload::CP_ID, "CP_ID", &read<PayloadCPId>, true},
    {Payload::DESCR, "DESCR", &read<PayloadDescr>, true},
    {Payload::SACK, "SACK", &read<PayloadSack>, true},
    {Payload::STATS, "STATS", &read<PayloadStats>, true},
    {Payload::CONNECT_STATS, "CONNECT_STATS", &read<PayloadConnectStats>, true},
    {Payload::RENDEZVOUS_STATS, "RENDEZVOUS_STATS", &read<PayloadRendezvousStats>, true},
    {Payload::CONNECTION_STATS, "CONNECTION_STATS", &read<PayloadConnectionStats>, true},
    {Payload::ATTACH_STATS, "ATTACH_STATS", &read<PayloadAttachStats>, true},
    {Payload::PING, "UNKNOWN", &readPing, true},
    {Payload::SYSLOG_CONFIG, "UNKNOWN", &readSyslogConfig, false},
    {Payload::GWWS, "UNKNOWN", &read<PayloadGWWS>, true},
    {Payload::SYSTEM_INFO, "SYSTEM_INFO", &read<PayloadSystemInfo>, false},
    {Payload::FINGERPRINT, "UNKNOWN", &read<PayloadFingerprint>, false},
    {Payload::PUSH, "PUSH", &read<PayloadPush>, false},
    {Payload::PUSH_DATA, "PUSH_DATA", &read<PayloadPushData>, false},
    {Payload::STREAM_STATS, "STREAM_STATS", &read<PayloadStreamStats>, false},
    {Payload::BASESTATION_AUTH, "BASESTATION_AUTH", &readBasestationAuth, false},
    {Payload::CONNECTION_INFO, "CONNECTION_INFO", &read<PayloadConnectionInfo>, false},
    {Payload::RANDOM, "RANDOM", &readKept<PayloadRandom>, false},
    {Payload::KEY_ID, "KEY_ID", &readKept<PayloadKeyId>, false},
};
constexpr size_t TYPE_COUNT = sizeof TYPES / sizeof TYPES[0];

constexpr bool tableInOrder() {
  for (size_t i = 0; i < TYPE_COUNT; ++i) {
    if (TYPES[i].type != Payload::CERT + i) return false;
  }
  return true;
}
static_assert(TYPE_COUNT == 35 && tableInOrder(), "one row per code from 0x30 to 0x52, in order");

const Row* rowOf(uint8_t type) {
  if (type < Payload::CERT || type - Payload::CERT >= static_cast<int>(TYPE_COUNT)) return nullptr;
  return &TYPES[type - Payload::CERT];
}

// Moves on n bytes that the caller has seen are there.
void consume(const IBuffer& buffer, size_t n) { (void)buffer.skip(n); }

}  // namespace

Payload::~Payload() = default;

const char* Payload::typeName(uint8_t type) {
  const Row* row = rowOf(type);
  return row != nullptr ? row->name : "UNKNOWN";
}

const char* Payload::stateName(int state) {
  switch (state) {
    case CREATED:
      return "CREATED";
    case ENCODABLE:
      return "ENCODABLE";
    case DECODED:
      return "DECODED";
    case DECODE_ENCRYPTED:
      return "DECODE_ENCRYPTED";
    case DECODE_ERROR:
      return "DECODE_ERROR";
    case DECODE_UNKNOWN:
      return "DECODE_UNKNOWN";
    case DECODE_UNKNOWN_OPTIONAL:
      return "DECODE_UNKNOWN_OPTIONAL";
  }
  return "UNKNOWN";
}

std::shared_ptr<Payload> Payload::create(const IBuffer& buffer, const ContextPtr& context) {
  return create(buffer, context, ArenaPtr(), Keep::copy());
}

std::shared_ptr<Payload> Payload::create(const IBuffer& buffer, const ContextPtr& context,
                                         const ArenaPtr& arena) {
  // Bytes outside the block (a packet larger than it) may go back to the heap with their buffer.
  const bool inBlock = arena && buffer.size() > 0 && arena->owns(buffer.start()) &&
                       arena->owns(buffer.end() - 1);
  return create(buffer, context, arena, Keep(inBlock));
}

std::shared_ptr<Payload> Payload::create(const IBuffer& buffer, const ContextPtr& context,
                                         const ArenaPtr& arena, Keep keep) {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t length = 0;
  if (buffer.free() >= HEADER_LENGTH) {
    const uint8_t* p = buffer.getPos();
    type = p[0];
    flags = p[1];
    length = loadBe16(p + 2);
    buffer.iSkip(HEADER_LENGTH);
  } else if (!buffer.read(type) || !buffer.read(flags) || !buffer.read(length)) {
    // Field by field: those read stay consumed.
    TLOG_ERROR << "pl == 0";
    return nullptr;
  }
  if (length < HEADER_LENGTH) {
    TLOG_ERROR << "pl == 0";
    return nullptr;
  }
  const size_t bodyLength = length - HEADER_LENGTH;
  const size_t left = buffer.free();
  std::shared_ptr<Payload> payload;
  size_t unread = 0;
  if (bodyLength > left) {
    payload = std::make_shared<PayloadUnknown>(IBuffer());
    payload->state_ = DECODE_ERROR;
    TLOG(LogMask::USER1) << "Size too large";
    TLOG_ERROR << "size > buf.free(): " << bodyLength << " > " << left;
    length = static_cast<uint16_t>(left + HEADER_LENGTH);
  } else {
    // bodyLength <= left: the view needs no check of its own.
    const IBuffer body(buffer.getPos(), bodyLength);
    const Row* row = rowOf(type);
    if (row != nullptr && row->reader != nullptr) {
      payload = row->reader(body, ReaderInput{type, flags, length, context, arena, keep});
      if (row->logsDecode) {
        TLOG(LogMask::LOG) << (type == PING ? " - payload " : "- payload ") << row->name << ": "
                           << static_cast<const void*>(payload.get());
      }
      unread = body.free();
    } else {
      auto unknown = std::make_shared<PayloadUnknown>(body);
      payload = unknown;
      payload->type_ = type;
      payload->flags_ = flags;
      payload->length_ = length;
      if (flags & FLAG_OPTIONAL) {
        unknown->state_ = DECODE_UNKNOWN_OPTIONAL;
        TLOG_TRACE << "- payload (" << unsigned(type) << ") UNKNOWN OPTIONAL(" << unsigned(type)
                   << "): " << *unknown;
      } else {
        TLOG_TRACE << "Receive payload (" << unsigned(type) << ") UNKNOWN(" << unsigned(type)
                   << "): " << *unknown << " size " << unknown->body_.size();
      }
    }
  }
  payload->type_ = type;
  payload->flags_ = flags;
  payload->length_ = length;
  // A body that did not read is reported by its state alone.
  if (unread > 0 && payload->state_ != DECODE_ERROR) {
    TLOG_WARN << "Excess bytes in payload type '" << payload->typeName() << "', " << unread
              << " bytes ignored";
  }
  if (type == CERT && context) {
    if (std::shared_ptr<Certificate> cert = payload->getCert()) {
      context->unconfirmedCertificate = cert;
    }
  }
  consume(buffer, length - HEADER_LENGTH);
  return payload;
}

bool Payload::insertPayload(std::shared_ptr<Payload>) { return false; }

void Payload::reportLength() const { holder_->lengthChanged(); }
std::shared_ptr<Certificate> Payload::getCert() const { return nullptr; }
bool Payload::hasCert() const { return false; }
bool Payload::getNonce(size_t*, const uint8_t**) const { return false; }
bool Payload::getNonceId(uint32_t*, size_t*, const uint8_t**) const { return false; }
bool Payload::getNotification(uint32_t*, size_t*, const uint8_t**) const { return false; }
bool Payload::getPiggyback(uint32_t*, size_t*, const uint8_t**) const { return false; }
bool Payload::getSPId(int&, std::string&) const { return false; }
bool Payload::getCPId(int&, std::string&) const { return false; }
bool Payload::getDescr(uint8_t&, std::vector<uint8_t>&) const { return false; }
bool Payload::getIPX(IPXdata*, const uint8_t**, size_t*) const { return false; }
bool Payload::getSeq(uint32_t&) const { return false; }
bool Payload::getFlag(bool&, uint8_t) const { return false; }
bool Payload::getPnsId(uint16_t&) const { return false; }
bool Payload::getGW(tcp_endpoint*, uint32_t*, GatewayConnectionId*) const { return false; }
bool Payload::getEP(tcp_endpoint*) const { return false; }
bool Payload::getEP(udp_endpoint*) const { return false; }
bool Payload::getVersion(ProgramVersion&) const { return false; }
bool Payload::getCapabilities(PeerCapability&) const { return false; }
bool Payload::getCode(CryptoContext::code_t*) const { return false; }
bool Payload::getPurpose(uint8_t&) const { return false; }
bool Payload::getDataType(uint8_t&) const { return false; }
bool Payload::getWindowInfo(const uint8_t*&, size_t&) const { return false; }
bool Payload::getTimeType(int&) const { return false; }
bool Payload::getTime(long&) const { return false; }
bool Payload::getVerification(const uint8_t*&, size_t&) const { return false; }
bool Payload::insertVerification(const uint8_t*, size_t) { return false; }
std::shared_ptr<Payload> Payload::getPayload(type_t, int, int*) const { return nullptr; }
size_t Payload::getNumPayloads() const { return 0; }
bool Payload::decrypt(ContextPtr) { return false; }

bool Payload::encodeHeader(OBuffer& out) const {
  if (out.free() < HEADER_LENGTH) return false;
  const auto length = static_cast<uint16_t>(this->length());
  uint8_t* p = out.getPos();
  p[0] = type_;
  p[1] = static_cast<uint8_t>(flags_ & WIRE_FLAGS);
  storeBe16(p + 2, length);
  out.iSkip(HEADER_LENGTH);
  return true;
}

std::ostream& Payload::printHeader(std::ostream& os, const std::string& name) const {
  os << std::dec << "---- Payload : " << name << " l=" << length()
     << ((flags_ & FLAG_OPTIONAL) ? " f=O" : " f=-");
  if (flags_ & 0x7F) {
    os << " (" << std::hex << std::uppercase << unsigned(flags_) << std::nouppercase << std::dec
       << ")";
  }
  return os << " s=" << stateName() << '\n';
}

std::ostream& operator<<(std::ostream& os, const Payload& payload) { return payload.print(os); }

PayloadUnknown::PayloadUnknown(const IBuffer& body)
    : Payload(0, 0, HEADER_LENGTH + body.free(), DECODE_UNKNOWN) {
  if (!body.read(body_, body.free())) body_.clear();
}

PayloadUnknown::~PayloadUnknown() = default;

bool PayloadUnknown::encode(OBuffer&) const { return false; }

std::ostream& PayloadUnknown::print(std::ostream& os) const {
  std::ostringstream name;
  name << "Unknown (0x" << std::hex << std::setw(2) << std::setfill('0') << unsigned(type()) << ")";
  printHeader(os, name.str());
  return os << "Size         : " << body_.size() << '\n'
            << "Data         : \n"
            << BufPH(body_.data(), body_.size(), 0);
}

}  // namespace trelk
