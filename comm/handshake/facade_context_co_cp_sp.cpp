#include "comm/handshake/facade_context_co_cp_sp.h"

#include <cstring>
#include <ostream>

#include <boost/make_shared.hpp>

#include "base/log.h"
#include "comm/handshake/facade_cp_connect_req.h"
#include "comm/handshake/facade_cp_connect_rsp.h"
#include "comm/handshake/facade_cp_require_req.h"
#include "comm/handshake/facade_cp_require_rsp.h"
#include "comm/handshake/facade_sender.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {

namespace {
typedef FacadeContextCO_CP_SP::State State;

const char* STATE_NAMES[] = {"IDLE_cp",
                             "AWAIT_sp_CP_REQ_SP_RSP",
                             "AWAIT_cp_CP_CONN_SP_REQ",
                             "AWAIT_sp_CP_CONN_SP_RSP",
                             "CONNECTED_CP_TO_SP",
                             "CONNECT_DENIED",
                             "ERROR_CO_CP_SP"};
constexpr int STATE_COUNT = sizeof(STATE_NAMES) / sizeof(STATE_NAMES[0]);
// Never resent on a timer; the handshake's doubling limit all the same.
constexpr unsigned DOUBLING_LIMIT = 2;

// The states in which something has gone out and a packet of one of the peers is awaited.
bool sent(State state) {
  return state == State::AWAIT_sp_CP_REQ_SP_RSP || state == State::AWAIT_cp_CP_CONN_SP_REQ ||
         state == State::AWAIT_sp_CP_CONN_SP_RSP || state == State::CONNECTED_CP_TO_SP;
}
}  // namespace

boost::shared_ptr<FacadeContextCO_CP_SP> FacadeContextCO_CP_SP::create(uint64_t controllerPart) {
  if (controllerPart == 0) {
    TLOG_ERROR << "Illegal controller part 0 for a controller context";
    return nullptr;
  }
  return boost::make_shared<FacadeContextCO_CP_SP>(Key(), controllerPart);
}

FacadeContextCO_CP_SP::FacadeContextCO_CP_SP(Key, uint64_t controllerPart)
    : FacadeContextForward(TSI{0, 0, controllerPart}, DOUBLING_LIMIT) {}

FacadeContextCO_CP_SP::~FacadeContextCO_CP_SP() = default;

std::string FacadeContextCO_CP_SP::stateName(int value) {
  std::string out = "CO_CP_SP::";
  setStateName(out, value, STATE_NAMES, STATE_COUNT);
  return out;
}

std::string FacadeContextCO_CP_SP::stateName() const { return stateName(static_cast<int>(state)); }

std::ostream& FacadeContextCO_CP_SP::print(std::ostream& os) const {
  FacadeContext::print(os, "Controller: FacadeContextCO_CP_SP", stateName());
  return os << "\n" << "    peerSP     = " << endpointText(peerSP);
}

void FacadeContextCO_CP_SP::setState(State next) {
  const State previous = state;
  state = next;
  TLOG(LogMask::STATE) << tsi << " new State: " << stateName();
  TLOG_DEBUG << tsi << " " << stateName(static_cast<int>(previous)) << " ==> " << stateName();
}

void FacadeContextCO_CP_SP::registerSPIdFailure() { setState(State::CONNECT_DENIED); }

bool FacadeContextCO_CP_SP::setRetransRsp() {
  if (state == State::IDLE_cp) return false;
  retransRsp = true;
  return true;
}

bool FacadeContextCO_CP_SP::setRetransReq() {
  if (state == State::IDLE_cp) return false;
  retransReq = true;
  return true;
}

bool FacadeContextCO_CP_SP::isCopyOfReceivedRsp(const Buffer* bytes) const {
  if (bytes == nullptr || bytes->start() == nullptr || !lastReceivedRsp || !lastReceivedRsp->packet) return false;
  const Packet& stored = *lastReceivedRsp->packet;
  return stored.getIBufPtr() != nullptr && stored.getIBufLen() == bytes->size() &&
         std::memcmp(stored.getIBufPtr(), bytes->start(), bytes->size()) == 0;
}

boost::shared_ptr<FacadeImpl> FacadeContextCO_CP_SP::analyse(std::shared_ptr<Packet> pck) {
  if (!pck) {
    TLOG_ERROR << tsi << " pck == 0";
    return nullptr;
  }
  TLOG_DEBUG << tsi << " analyse " << PacketHdrPH(*pck, true) << " in state: " << stateName();
  if (state == State::IDLE_cp) {
    if (currentRequest) return inconsistent();
    return takeFirstRequest(pck);
  }
  if (state == State::ERROR_CO_CP_SP) {
    TLOG_ERROR << tsi << " can't receive packets in state ERROR";
    return nullptr;
  }
  if (sent(state) && !currentRequest) return inconsistent();
  if (state == State::AWAIT_cp_CP_CONN_SP_REQ || state == State::CONNECTED_CP_TO_SP) return afterAnswer(pck);
  if (state == State::AWAIT_sp_CP_REQ_SP_RSP || state == State::AWAIT_sp_CP_CONN_SP_RSP ||
      state == State::CONNECT_DENIED) {
    return bySender(pck);
  }
  return read(pck);
}

boost::shared_ptr<FacadeImpl> FacadeContextCO_CP_SP::inconsistent() {
  TLOG_ERROR << tsi << " state inconsistency in context: " << stateName();
  currentRequest.reset();
  setState(State::ERROR_CO_CP_SP);
  return nullptr;
}

boost::shared_ptr<FacadeImpl> FacadeContextCO_CP_SP::takeFirstRequest(const std::shared_ptr<Packet>& pck) {
  peer = pck->endpoint();
  auto request = boost::make_shared<FacadeImplCPRequireReq>(pck, *this);
  if (!request->validReceived()) {
    TLOG_TRACE << tsi << " invalid packet in state: " << stateName();
    return nullptr;
  }
  readProgramVersion(*pck, peerVersion);
  tsi.cp = pck->tsiCP();
  return request;
}

// An answer has gone to the client: only its next request or a repeat of its last one counts.
boost::shared_ptr<FacadeImpl> FacadeContextCO_CP_SP::afterAnswer(const std::shared_ptr<Packet>& pck) {
  // Nobody but the two peers takes part: a third endpoint's packet is never forwarded nor
  // answered.
  if (!(pck->endpoint() == peer) && !(pck->endpoint() == peerSP)) {
    TLOG_M(PROTOCOL, LogMask::ERR) << tsi << " packet neither from Client nor from Server";
    return nullptr;
  }
  const uint16_t s = pck->sequence();
  if (s == seqR) return read(pck);
  // No 16-bit wrap: 0xFFFF never repeats the request before sequence number 0.
  if (static_cast<uint32_t>(s) + 1 == seqR) {
    if (isCopyOfRequest(*pck)) {
      retransRsp = true;
      return repeatedRequest();
    }
    TLOG_TRACE << tsi << " retransmission received in " << stateName();
    return nullptr;
  }
  TLOG_TRACE << tsi << " drop packet received in " << stateName();
  return nullptr;
}

// A packet is awaited from one peer; the other may only repeat itself.
boost::shared_ptr<FacadeImpl> FacadeContextCO_CP_SP::bySender(const std::shared_ptr<Packet>& pck) {
  if (pck->endpoint() == peer) {
    if (isCopyOfRequest(*pck)) {
      if (state == State::CONNECT_DENIED) {
        retransRsp = true;
      } else {
        retransReq = true;
      }
      return repeatedRequest();
    }
    TLOG_WARN << tsi << " retransmission received in " << stateName();
    return nullptr;
  }
  if (state == State::AWAIT_sp_CP_REQ_SP_RSP) {
    // The server peer is not known before it answers: its answer names the client's part.
    if (pck->tsiCP() != tsi.cp) {
      TLOG_M(PROTOCOL, LogMask::ERR) << tsi << " no match, tsiCP message: " << pck->tsiCP() << " context: " << tsi.cp;
      return nullptr;
    }
    return read(pck);
  }
  if (pck->endpoint() == peerSP) {
    if (pck->tsi() != tsi) {
      TLOG_M(PROTOCOL, LogMask::WARN) << tsi << " unexpected TSI in message: " << pck->tsi() << " Expected: " << tsi;
      return nullptr;
    }
    return read(pck);
  }
  TLOG_M(PROTOCOL, LogMask::ERR) << tsi << " packet neither from Client nor from Server";
  return nullptr;
}

boost::shared_ptr<FacadeImpl> FacadeContextCO_CP_SP::read(const std::shared_ptr<Packet>& pck) {
  switch (state) {
    case State::AWAIT_sp_CP_REQ_SP_RSP: {
      auto answer = boost::make_shared<FacadeImplCPRequireRsp>(pck, *this);
      if (!answer->validReceived()) break;
      peerSP = pck->endpoint();
      tsi.sp = pck->tsiSP();
      readProgramVersion(*pck, peerSPVersion);
      ++seqR;
      return answer;
    }
    case State::AWAIT_sp_CP_CONN_SP_RSP: {
      auto answer = boost::make_shared<FacadeImplCPConnectRsp>(pck, *this);
      if (!answer->validReceived()) break;
      ++seqR;
      return answer;
    }
    case State::AWAIT_cp_CP_CONN_SP_REQ: {
      if (pck->tsi() != tsi) {
        TLOG_M(PROTOCOL, LogMask::ERR) << tsi << " unexpected TSI in message: " << pck->tsi() << " Expected: " << tsi;
        return nullptr;
      }
      auto request = boost::make_shared<FacadeImplCPConnectReq>(pck, *this);
      if (!request->validReceived()) break;
      return request;
    }
    default:
      break;
  }
  TLOG_TRACE << tsi << " invalid packet in state: " << stateName();
  return nullptr;
}

bool FacadeContextCO_CP_SP::isCopyOfRequest(const Packet& pck) const {
  const IBuffer received(pck.getIBufPtr(), pck.getIBufLen());
  return isCopyOfReceived(&received);
}

boost::shared_ptr<FacadeImpl> FacadeContextCO_CP_SP::repeatedRequest() {
  return boost::dynamic_pointer_cast<FacadeImpl>(lastReceived);
}

boost::shared_ptr<Facade> FacadeContextCO_CP_SP::resend(bool* forClient, bool toClient) {
  if (forClient != nullptr) *forClient = toClient;
  if (currentRequest && currentRequest->packet) {
    TLOG_DEBUG << tsi << " send " << PacketHdrPH(*currentRequest->packet, true) << " in state: " << stateName();
  }
  return currentRequest;
}

boost::shared_ptr<Facade> FacadeContextCO_CP_SP::factorySender(boost::shared_ptr<Facade>& received, bool* forClient) {
  TLOG_TRACE << tsi << " factorySender in state: " << stateName();
  if (forClient != nullptr) *forClient = false;
  if (retransRsp) {
    retransRsp = false;
    return resend(forClient, true);
  }
  if (retransReq) {
    retransReq = false;
    return resend(forClient, false);
  }
  auto sender = boost::make_shared<FacadeSender>(*this, received ? received->packet : nullptr);
  if (!sender->packet) {
    TLOG_ERROR << tsi << " can't create Message to forward in state: " << stateName();
    return nullptr;
  }
  unsigned code = 0;
  BufAccess data(static_cast<const uint8_t*>(nullptr), 0);
  const bool refused = received && received->getNotification(code, data);
  State next = state;
  bool toClient = true;
  switch (state) {
    case State::IDLE_cp:
      lastReceived = received;
      next = State::AWAIT_sp_CP_REQ_SP_RSP;
      seqI = seqR;
      toClient = false;
      break;
    case State::AWAIT_sp_CP_REQ_SP_RSP:
      lastReceivedRsp = received;
      if (refused) {
        TLOG_ERROR << tsi << " Got connect request error 0x" << std::hex << code << std::dec
                   << " from SP in state: " << stateName();
      }
      next = refused ? State::ERROR_CO_CP_SP : State::AWAIT_cp_CP_CONN_SP_REQ;
      break;
    case State::AWAIT_cp_CP_CONN_SP_REQ:
      lastReceived = received;
      next = State::AWAIT_sp_CP_CONN_SP_RSP;
      seqI = seqR;
      toClient = false;
      break;
    case State::AWAIT_sp_CP_CONN_SP_RSP:
      lastReceivedRsp = received;
      if (refused) TLOG_ERROR << tsi << "  Got connect error " << code << " from SP in state: " << stateName();
      next = refused ? State::ERROR_CO_CP_SP : State::CONNECTED_CP_TO_SP;
      break;
    case State::CONNECT_DENIED:
      lastReceived = received;
      break;
    default:
      sender->packet.reset();
      TLOG_ERROR << tsi << " illegal event in this state: " << stateName();
      return nullptr;
  }
  currentRequest = sender;
  setState(next);
  if (forClient != nullptr) *forClient = toClient;
  sender->stateName = stateName();
  TLOG_DEBUG << tsi << " send " << PacketHdrPH(*sender->packet, true) << " in state: " << stateName();
  return sender;
}

}  // namespace trelk
