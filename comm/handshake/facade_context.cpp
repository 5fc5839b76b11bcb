#include "comm/handshake/facade_context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/header.h"
#include "comm/packet/payload_nonce.h"
#include "util/stun_server_address.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {

namespace {
constexpr unsigned UNSET_INTERVAL = 999999999;

uint8_t configuredResponderVersion() {
  const uint8_t configured = Configuration::instance->protocolResponderVersion(false);
  return configured == 0 ? static_cast<uint8_t>(Header::CURRENT_VERSION) : configured;
}

// Received bytes for the mismatch dumps: decoded from a copy (the packets compared stay
// untouched), then as a hex dump.
struct ReceivedDump {
  const uint8_t* bytes;
  size_t length;
};

std::ostream& operator<<(std::ostream& os, const ReceivedDump& dump) {
  Packet copy(IBuffer(dump.bytes, dump.length), Endpoint());
  (void)copy.readPayloads();
  return os << copy << "\n" << BufPH(dump.bytes, dump.length, 0);
}
}  // namespace

std::string endpointText(const Endpoint& endpoint) {
  std::ostringstream os;
  Endpoint::print(os, endpoint);
  return os.str();
}

void readProgramVersion(const Packet& pck, ProgramVersion& out) {
  std::shared_ptr<Payload> container;
  if (std::shared_ptr<Payload> version = pck.getPayload(Payload::VERSION, container, 0)) {
    ProgramVersion received;
    if (version->getVersion(received)) out = received;
  }
}

FacadeContext::FacadeContext(const TSI& t, unsigned limit)
    : Retransmission(limit, UNSET_INTERVAL, 0),
      tsi(t),
      crypto_(CryptoContext::create()),
      gateway(boost::asio::ip::address_v4::any(), 0),
      stunServerEndpoint(boost::asio::ip::address_v4::any(), 0) {}

FacadeContext::~FacadeContext() = default;

void FacadeContext::ipxPeer(const IPXdata&) {
  TLOG_FATAL << "Invalid method on this object";
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  std::exit(1);
}

bool FacadeContext::getPeerCapabilities(PeerCapability&) { return false; }

int FacadeContext::verifyProtocolVersion(uint8_t v) {
  if (protocolVersion != 0) {
    if (v == protocolVersion) return VERSION_OK;
    failure = 1;
    return VERSION_CONFLICT;
  }
  if (proposedVersion != 0) {
    protocolVersion = v;
    if (Header::isVersionValidResponder(v)) return v != proposedVersion ? VERSION_CHANGED : VERSION_OK;
    failure = 1;
    return VERSION_CONFLICT;
  }
  proposedVersion = v;
  if (Header::isVersionValidResponder(v)) {
    protocolVersion = v;
    return VERSION_OK;
  }
  protocolVersion = v == 2 ? configuredResponderVersion() : 2;
  return VERSION_ADOPTED;
}

uint32_t FacadeContext::notifyCodeOf(accessFailure_t reason) {
  switch (reason) {
    case 1: return PayloadNotify::ERROR_PROTOCOL_VERSION;
    case 2: return PayloadNotify::ERROR_CP_ACCESS;
    case 3: return PayloadNotify::ERROR_SP_CERTIFICATE;
    case 4: return PayloadNotify::ERROR_UNKNOWN_MICRO;
    case 5: return PayloadNotify::ERROR_BAD_CERT_ID;
    case 6: return PayloadNotify::ERROR_ENCR_MISMATCH;
    case 7: return PayloadNotify::ERROR_BUSY_MICRO;
    case 8: return PayloadNotify::ERROR_MICRO_REATTACHING;
    case 9: return PayloadNotify::ERROR_MICRO_SELF_SIGNED;
    case 10: return PayloadNotify::ERROR_CP_ACCESS_BS;
    default: return PayloadNotify::ERROR_CP_ACCESS;
  }
}

bool FacadeContext::retransmitAllowed(boost::shared_ptr<Facade>& facade) const {
  return facade == currentRequest;
}

bool FacadeContext::sendAfterTimeout(const boost::shared_ptr<Facade>& facade) {
  if (facade != currentRequest) return false;
  if (Retransmission::sendAfterTimeout()) return true;
  timeout();
  return false;
}

bool FacadeContext::isCopyOfReceived(const Buffer* buffer) const {
  if (!lastReceived) return false;
  const Packet* original = lastReceived->packet.get();
  const bool haveOriginal = original != nullptr && original->getIBufPtr() != nullptr;
  const bool haveRetransmitted = buffer != nullptr && buffer->start() != nullptr;
  if (haveOriginal && haveRetransmitted) {
    const size_t stored = original->getIBufLen();
    const size_t given = buffer->size();
    if (stored == given && std::memcmp(original->getIBufPtr(), buffer->start(), given) == 0) return true;
    if (stored != given) TLOG_WARN << "**** MISMATCH **** Size mismatch **** " << stored << " != " << given;
    TLOG_WARN << "**** MISMATCH **** Original ****\n" << ReceivedDump{original->getIBufPtr(), original->getIBufLen()};
    TLOG_WARN << "**** MISMATCH **** Retransmitted ****\n" << ReceivedDump{buffer->start(), given};
    return false;
  }
  if (haveOriginal) {
    TLOG_WARN << "**** MISMATCH **** No retransmitted ****\n" << ReceivedDump{original->getIBufPtr(), original->getIBufLen()};
  } else if (haveRetransmitted) {
    TLOG_WARN << "**** MISMATCH **** No original ****\n" << ReceivedDump{buffer->start(), buffer->size()};
  } else {
    TLOG_WARN << "**** MISMATCH **** Neither original nor retransmitted ****";
  }
  return false;
}

void FacadeContext::stunServer(const std::string& host) { stunServerEndpoint = trelk::stunServer(host); }

void FacadeContext::setStateName(std::string& out, int state, const char** names, int count) {
  if (state >= 0 && state < count) {
    out += names[state];
  } else {
    out += "unknown(" + std::to_string(state) + ")";
  }
}

std::ostream& FacadeContext::print(std::ostream& os, const std::string& name, const std::string& state) const {
  os << name << ":" << "\n"
     << "    tsi        = " << tsi << "\n"
     << "    seqI       = " << seqI << "\n"
     << "    seqR       = " << seqR << "\n"
     << "    state      = " << state << "\n"
     << "    gateway    = " << gateway << "\n"
     << "    peer       = " << endpointText(peer);
  return os;
}

std::ostream& operator<<(std::ostream& os, const FacadeContext& ctx) { return ctx.print(os); }

}  // namespace trelk
