#include "comm/handshake/facade_context_sp_cp.h"

#include <ostream>

#include <boost/make_shared.hpp>

#include "base/log.h"
#include "comm/handshake/facade_cp_connect_req.h"
#include "comm/handshake/facade_cp_connect_rsp.h"
#include "comm/handshake/facade_cp_require_req.h"
#include "comm/handshake/facade_cp_require_rsp.h"
#include "comm/handshake/handshake_capability.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {

namespace {
const char* STATE_NAMES[] = {"IDLE_co", "AWAIT_co_CP_CONN_SP_REQ", "CONNECTED_TO_CP", "ERROR_SP_CP"};
constexpr int STATE_COUNT = sizeof(STATE_NAMES) / sizeof(STATE_NAMES[0]);
}  // namespace

FacadeContextSP_CP::FacadeContextSP_CP(uint32_t spId, FacadeContext::group_t g)
    : FacadeContextConnect(TSI{0, spId, 0}), group(g) {}

FacadeContextSP_CP::~FacadeContextSP_CP() = default;

std::string FacadeContextSP_CP::stateName(int state) {
  std::string out = "SP_CP::";
  setStateName(out, state, STATE_NAMES, STATE_COUNT);
  return out;
}

std::string FacadeContextSP_CP::stateName() const { return stateName(spCpState); }

std::ostream& FacadeContextSP_CP::print(std::ostream& os) const {
  return FacadeContextConnect::print(os, "ServerPeer: FacadeContextSP_CP", stateName());
}

void FacadeContextSP_CP::setState(int state) {
  spCpState = state;
  TLOG(LogMask::STATE) << tsi << " new State: " << stateName();
}

void FacadeContextSP_CP::setMicroCryptoCode(uint16_t code) {
  microCryptoCode = code;
  TLOG_TRACE << tsi << " Set Micro device encryption code: 0x" << std::hex << code << std::dec;
  crypto()->setDataMode(static_cast<CryptoContext::code_t>(code));
}

bool FacadeContextSP_CP::setRetransRsp() {
  if (spCpState == IDLE_co) return false;
  retransRsp = true;
  return true;
}

boost::shared_ptr<FacadeImpl> FacadeContextSP_CP::analyse(std::shared_ptr<Packet> packet) {
  if (!packet) {
    TLOG_ERROR << tsi << " pck == 0";
    return nullptr;
  }
  TLOG_DEBUG << tsi << " analyse " << PacketHdrPH(*packet, false) << " in state: " << stateName();
  if (spCpState == ERROR_SP_CP) {
    TLOG_ERROR << tsi << " can't receive packets in state: " << stateName();
    return nullptr;
  }
  const uint16_t s = packet->sequence();
  if (s == seqR) {
    const bool idle = spCpState == IDLE_co;
    if (idle == static_cast<bool>(currentRequest)) return inconsistent();
    if (idle) return takeNewRequest(packet);
    if (packet->tsi() != tsi) {
      TLOG_M(PROTOCOL, LogMask::WARN) << tsi << " unexpected TSI in message: " << packet->tsi() << " Expected: " << tsi;
      return nullptr;
    }
    if (spCpState == CONNECTED_TO_CP) {
      TLOG_TRACE << tsi << " invalid packet in state: " << stateName();
      return nullptr;
    }
    auto request = boost::make_shared<FacadeImplCPConnectReq>(packet, *this);
    if (!request->validReceived()) {
      TLOG_DEBUG << tsi << " !(impl && impl->validReceived())";
      TLOG_TRACE << tsi << " invalid packet in state: " << stateName();
      return nullptr;
    }
    ++seqR;
    updateCapabilities(packet, peerCapabilities);
    return request;
  }
  // A repeat of the previous request; no 16-bit wrap, so 0xFFFF never repeats a request.
  if (static_cast<uint32_t>(s) + 1 == seqR) return takeRepeat(packet);
  TLOG_DEBUG << tsi << " dropping packet pck seq" << s << " seqR " << seqR;
  return nullptr;
}

boost::shared_ptr<FacadeImpl> FacadeContextSP_CP::inconsistent() {
  TLOG_ERROR << tsi << " state inconsistency in context:" << stateName();
  currentRequest.reset();
  setState(ERROR_SP_CP);
  return nullptr;
}

boost::shared_ptr<FacadeImpl> FacadeContextSP_CP::takeNewRequest(const std::shared_ptr<Packet>& packet) {
  peer = packet->endpoint();
  auto request = boost::make_shared<FacadeImplCPRequireReq>(packet, *this);
  if (!request->validReceived()) {
    TLOG_TRACE << tsi << " invalid packet in state: " << stateName();
    return nullptr;
  }
  ++seqR;
  tsi.cp = packet->tsiCP();
  tsi.co = packet->tsiCO();
  readProgramVersion(*packet, peerVersion);
  updateCapabilities(packet, peerCapabilities);
  gwConnId().generateId();
  return request;
}

boost::shared_ptr<FacadeImpl> FacadeContextSP_CP::takeRepeat(const std::shared_ptr<Packet>& packet) {
  const IBuffer received(packet->getIBufPtr(), packet->getIBufLen());
  if (!isCopyOfReceived(&received)) {
    TLOG_DEBUG << tsi << " dropping retransmission because request isn't identical to the first";
    return nullptr;
  }
  // Grouped or not, the repeat gets the stored answer: handing it to the next state's reader
  // would refuse it and leave seqR one low.
  if (spCpState == IDLE_co) {
    TLOG_DEBUG << tsi << " dropping retransmission";
    return nullptr;
  }
  retransRsp = true;
  return boost::dynamic_pointer_cast<FacadeImpl>(lastReceived);
}

boost::shared_ptr<Facade> FacadeContextSP_CP::factorySender(boost::shared_ptr<Facade>& received) {
  TLOG_TRACE << tsi << " factorySender in state: " << stateName();
  if (retransRsp) {
    retransRsp = false;
    if (currentRequest && currentRequest->packet) {
      TLOG_DEBUG << tsi << " send " << PacketHdrPH(*currentRequest->packet, false) << " in state: " << stateName();
    }
    return currentRequest;
  }
  if (spCpState == IDLE_co) {
    if (currentRequest) {
      TLOG_ERROR << "we are in IDLE_co but lastSent() != 0";
      TLOG_ERROR << tsi << " illegal event in this state:" << stateName();
      return nullptr;
    }
    lastReceived = received;
    return send(boost::make_shared<FacadeImplCPRequireRsp>(*this, received));
  }
  if (spCpState == AWAIT_co_CP_CONN_SP_REQ && currentRequest) {
    lastReceived = received;
    if (!received || !received->packet) TLOG_DEBUG << "Missing packet in input facade";
    return send(boost::make_shared<FacadeImplCPConnectRsp>(*this, received ? received->packet : nullptr, this_end));
  }
  TLOG_ERROR << tsi << " illegal event in this state:" << stateName();
  return nullptr;
}

boost::shared_ptr<Facade> FacadeContextSP_CP::send(const boost::shared_ptr<Facade>& answer) {
  if (!answer->packet) {
    TLOG_ERROR << tsi << " can't create Response in state: " << stateName();
    return nullptr;
  }
  if (failure == 0) {
    setState(spCpState == IDLE_co ? AWAIT_co_CP_CONN_SP_REQ : CONNECTED_TO_CP);
  } else {
    TLOG_ERROR << "setting facade in ERROR_SP_CP (failure=" << failure << ")";
    setState(ERROR_SP_CP);
  }
  currentRequest = answer;
  answer->stateName = stateName();
  TLOG_DEBUG << tsi << " send " << PacketHdrPH(*answer->packet, false) << " in state: " << stateName();
  return answer;
}

}  // namespace trelk
