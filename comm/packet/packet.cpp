#include "comm/packet/packet.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

#include "base/log.h"
#include "util/big_endian.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {
namespace {

constexpr uint8_t CURRENT_VERSION = static_cast<uint8_t>(Header::CURRENT_VERSION);
constexpr size_t LENGTH_OFFSET = 14;
// Beyond the received bytes, which the payloads read in place: the buffer's and a few payloads'
// objects and what they copy.
constexpr size_t RECEIVE_ARENA_ROOM = 768;
// A control block and a packet in the arena as well, for create().
constexpr size_t PACKET_ROOM = sizeof(Packet) + 64;

// The tracker's name, made once rather than per packet.
const std::string& trackedName() {
  static const std::string name("trelk::Packet");
  return name;
}

size_t receiveArenaCapacity(size_t count) { return count + RECEIVE_ARENA_ROOM; }

// A caller's programming error: the process ends.
[[noreturn]] void fatal(const char* text) {
  TLOG_FATAL << text;
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  std::exit(1);
}

}  // namespace

Packet::Packet(Header::type_t type) : Packet(type, TSI()) {}

Packet::Packet(Header::type_t type, TSI tsi)
    : header_(type, 0, CURRENT_VERSION, 0), tracker_(trackedName()) {
  header_.tsi() = tsi;
}

Packet::Packet(uint8_t version, Header::type_t type, uint32_t part)
    : header_(type, 0, version, 0), tracker_(trackedName()) {
  switch (type) {
    case Header::PROBE:
    case Header::CP_REQ_SP:
      header_.tsi().cp = part;
      break;
    case Header::SP_ATTACH:
      header_.tsi().sp = part;
      break;
    default:
      fatal("Illegal packet type in Packet Constructor");
  }
  if (part == 0) fatal("Illegal TSI part (zero) in Packet Constructor");
}

Packet::Packet(uint8_t version, Header::type_t type, const TSI& tsi, uint16_t sequence,
               uint16_t tag)
    : header_(type, sequence, version, tag), tracker_(trackedName()) {
  header_.tsi() = tsi;
  if (type == Header::U_INVITE && tsi.co != 0) {
    header_.modifyFlags(Header::FLAG_CONTROLLER, 0);
    header_.setTotalLength(header_.calculateHeaderLength());
  }
}

Packet::Packet(uint8_t version, std::shared_ptr<Packet> request, uint32_t serverPart)
    : header_(request->header_), tracker_(trackedName()) {
  header_.setVersion(version);
  if (header_.type() == Header::U_INVITE) header_.resetFlags(0);
  header_.setTotalLength(header_.calculateHeaderLength());
  header_.modifyFlags(Header::FLAG_RESPONSE, 0);
  switch (header_.type()) {
    case Header::CP_REQ_SP:
    case Header::CP_CONN_SP:
      if (serverPart == 0) fatal("Illegal TSI part (SP) in Packet Constructor");
      header_.tsi().sp = serverPart;
      break;
    case Header::U_INVITE:
      if (serverPart != 0) header_.tsi().sp = serverPart;
      break;
    default:
      break;
  }
}

Packet::Packet(uint8_t version, std::shared_ptr<Packet> request, uint64_t controllerPart)
    : header_(request->header_), tracker_(trackedName()) {
  header_.setVersion(version);
  header_.setTotalLength(header_.calculateHeaderLength());
  header_.modifyFlags(Header::FLAG_RESPONSE, 0);
  switch (header_.type()) {
    case Header::SP_ATTACH:
    case Header::CP_REQ_SP:
      if (controllerPart == 0) fatal("Illegal TSI part (CO) in Packet Constructor");
      header_.tsi().co = controllerPart;
      break;
    default:
      break;
  }
}

Packet::Packet(const gsl::span<uint8_t>& bytes, Endpoint from)
    : endpoint_(std::move(from)), tracker_(trackedName()) {
  receive(bytes.data(), bytes.size());
}

Packet::Packet(const Buffer& bytes, Endpoint from)
    : endpoint_(std::move(from)), tracker_(trackedName()) {
  receive(bytes.start(), bytes.size());
}

Packet::Packet(InArena in, const gsl::span<uint8_t>& bytes)
    : arena_(std::move(in.arena)), tracker_(trackedName()) {
  receive(bytes.data(), bytes.size());
}

Packet::Packet(Header header)
    : header_(std::move(header)), tracker_(trackedName()), state_(DECODED) {}

Packet::~Packet() {
  if (!arena_) return;
  // What only this packet holds goes back to the arena in one step.
  const Arena::HolderRelease release(arena_);
  payloads_.clear();
  out_.reset();
  // The received bytes go with the block, unless they did not fit it.
  if (in_) arena_->deallocate(in_->start(), Arena::Hold::INNER);
}

void Packet::receive(const uint8_t* bytes, size_t count) {
  // The copy and the payloads read from it usually fit one block.
  if (!arena_) arena_ = Arena::create(receiveArenaCapacity(count));
  // Held by the packet's own reference to the arena; never written again.
  auto* copy = static_cast<uint8_t*>(arena_->allocate(count, Arena::Hold::INNER));
  if (count > 0) std::memcpy(copy, bytes, count);
  in_.emplace(copy, count);
  state_ = header_.decode(*in_) ? DECODED : DECODE_ERROR;
}

const ArenaPtr& Packet::arena() {
  if (!arena_) arena_ = Arena::create();
  return arena_;
}

std::shared_ptr<Packet> Packet::create(const gsl::span<uint8_t>& bytes) {
  // The packet is a counted piece of its own arena: the block goes once the packet, which
  // holds it too, and every piece that outlives it are gone.
  ArenaPtr arena = Arena::create(PACKET_ROOM + receiveArenaCapacity(bytes.size()));
  const ArenaAllocator<Packet> memory = ArenaAllocator<Packet>::counted(arena);
  return std::allocate_shared<Packet>(memory, InArena(std::move(arena)), bytes);
}

std::shared_ptr<Packet> Packet::createMicroInviteResponsePacket() {
  auto packet = std::make_shared<Packet>(Header::U_INVITE, TSI());
  packet->header_.modifyFlags(Header::FLAG_RESPONSE, 0);
  return packet;
}

std::shared_ptr<Packet> Packet::createOutputPacketFromInputPacket(std::shared_ptr<Packet> input) {
  const uint8_t* bytes = input->getIBufPtr();
  auto packet = std::make_shared<Packet>(
      gsl::span<uint8_t>(const_cast<uint8_t*>(bytes), input->getIBufLen()), Endpoint());
  (void)packet->forward();  // a header that did not decode leaves it DECODE_ERROR
  return packet;
}

void Packet::setCO(const uint64_t& co) {
  header_.tsi().co = co;
  if (state_ == ENCODED && out_) {
    OBuffer head(out_->start(), out_->size());
    if (!header_.encode(head)) TLOG_ERROR << "cannot encode header";
  }
}

bool Packet::insertPayload(std::shared_ptr<Payload> payload) {
  if (!payload || hasVerify()) return false;
  payloads_.push_back(std::move(payload));
  header_.setTotalLength(length());
  return true;
}

void Packet::payloadLengthChanged() {
  if (state_ == ENCODABLE) header_.setTotalLength(length());
}

bool Packet::removePayload(std::shared_ptr<Payload> payload) {
  if (!payloads_.removePayload(payload)) return false;
  header_.setTotalLength(length());
  return true;
}

std::shared_ptr<Payload> Packet::getPayload(Payload::type_t type,
                                            std::shared_ptr<Payload>& container, int index) const {
  return payloads_.getPayload(type, index, container, nullptr);
}

size_t Packet::length() const { return header_.calculateHeaderLength() + payloads_.length(); }

bool Packet::readPayloads(ContextPtr context) {
  if (state_ != DECODED || !in_) return false;
  const ArenaPtr& memory = arena();
  bool added = false;
  while (in_->free() > 0) {
    std::shared_ptr<Payload> payload = Payload::create(*in_, context, memory);
    // As insertPayload does, the total length set once at the end: nothing may follow VERIFY.
    if (payload && !hasVerify()) {
      payloads_.push_back(std::move(payload));
      added = true;
    }
  }
  if (added) header_.setTotalLength(length());
  return true;
}

bool Packet::readPayloads() { return readPayloads(ContextPtr()); }

bool Packet::encode() {
  if (state_ == ENCODED) return true;
  const ArenaPtr& memory = arena();
  out_ = std::allocate_shared<OBufferOwner>(ArenaAllocator<OBufferOwner>::prepaid(memory), length(),
                                            ArenaAllocator<uint8_t>::inner(memory));
  return encode(*out_);
}

bool Packet::encode(OBuffer& out) {
  uint8_t* const begin = out.getPos();
  if (!header_.encode(out)) {
    (void)out.goBack(begin);
    TLOG_ERROR << "cannot encode header";
    return false;
  }
  if (!payloads_.encode(out)) {
    (void)out.goBack(begin);
    TLOG_ERROR << "cannot encode paylaods";
    return false;
  }
  // VERIFY writes only its header; its bytes follow once computed.
  const size_t used = static_cast<size_t>(out.getPos() - begin) + verificationLength();
  if (used != header_.length()) {
    (void)out.goBack(begin);
    TLOG_ERROR << "used(" << used << ") != len(" << header_.length() << ")";
    return false;
  }
  state_ = ENCODED;
  return true;
}

std::shared_ptr<OBufferOwner> Packet::getEncodedBuffer() {
  if (!encode()) return nullptr;
  return out_;
}

bool Packet::forward() {
  if (state_ != DECODED || !in_) return false;
  out_ = std::make_shared<OBufferOwner>(in_->size());
  if (!out_->write(in_->start(), in_->size())) return false;
  state_ = ENCODED;
  return true;
}

size_t Packet::verificationLength() const {
  return hasVerify() ? payloads_.back()->length() - Payload::HEADER_LENGTH : 0;
}

bool Packet::insertVerification(const KeyedHash& hash) {
  return insertVerification(hash.string(), hash.size());
}

bool Packet::insertVerification(const uint8_t* bytes, size_t length) {
  const std::shared_ptr<Payload> verify = payloads_.getVerify();
  if (!out_ || !verify || bytes == nullptr) return false;
  if (out_->free() < length || length != verificationLength()) return false;
  if (!verify->insertVerification(bytes, length)) return false;
  return out_->write(bytes, length);
}

bool Packet::getVerification(const uint8_t*& bytes, size_t& length) const {
  const std::shared_ptr<Payload> verify = payloads_.getVerify();
  return verify && verify->getVerification(bytes, length);
}

bool Packet::verifySharedIntegrity(ContextPtr context) const {
  if (!in_ || !context) return false;
  return context->verifySharedIntegrity(context->dataCode, in_->start(), in_->size()) >= 0;
}

const char* Packet::stateName(int state) {
  switch (state) {
    case ENCODABLE:
      return "ENCODABLE";
    case ENCODED:
      return "ENCODED";
    case DECODED:
      return "DECODED";
    case DECODE_ERROR:
      return "DECODE_ERROR";
  }
  return "UNKNOWN";
}

bool Packet::isValid() const {
  if (state_ != DECODED) {
    TLOG(LogMask::LOG) << "Packet state != DECODED";
    return false;
  }
  return payloads_.isValid();
}

size_t Packet::lengthFromBuffer(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count < Header::FIXED_LENGTH) return 0;
  const size_t length = loadBe16(bytes + LENGTH_OFFSET);
  return length > count ? 0 : length;
}

std::ostream& Packet::print(std::ostream& os) const {
  os << header_ << " S=" << stateName();
  const size_t computed = length();
  const size_t field = header_.length();
  const bool unread = field > computed && computed == header_.calculateHeaderLength();
  if (computed != field && !unread) os << " PL=" << computed;
  const LogMask* mask = trelk_log_handle.handle();
  if (mask != nullptr && mask->enabled(LogMask::VERB1)) os << '\n' << payloads_;
  if (mask != nullptr && mask->enabled(LogMask::VERB2)) {
    const uint8_t* bytes = nullptr;
    size_t count = 0;
    if (out_) {
      bytes = out_->start();
      count = out_->used() > 0 ? out_->used() : out_->size();
    } else if (in_) {
      bytes = in_->start();
      count = in_->size();
    }
    if (count > 0) os << "-------- Encoded: --------\n" << BufPH(bytes, count, 0);
  }
  return os;
}

std::string Packet::getDesc() const {
  std::ostringstream os;
  os << length() << '/' << unsigned(version()) << '/' << header_.strtype() << ' '
     << header_.strreqrsp() << '/' << sequence();
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Packet& packet) { return packet.print(os); }
std::ostream& operator<<(std::ostream& os, const PacketPH& ph) { return ph.packet.print(os); }
std::ostream& operator<<(std::ostream& os, const PacketBodyPH& ph) { return ph.packet.print(os); }

std::ostream& operator<<(std::ostream& os, const PacketHdrPH& ph) {
  const Packet& p = ph.packet;
  if (!ph.brief) os << p.tsi() << ' ';
  os << p.header().strtype() << ' ' << p.header().strreqrsp();
  if (!ph.brief) {
    os << "[v" << unsigned(p.version()) << ",#" << p.sequence();
    if (p.getHeaderRetrans() != 0) os << ',' << unsigned(p.getHeaderRetrans());
    os << ']';
  }
  return os << ", " << p.lengthFromHeader() << " bytes";
}

}  // namespace trelk
