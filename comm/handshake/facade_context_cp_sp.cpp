#include "comm/handshake/facade_context_cp_sp.h"

#include <algorithm>
#include <ostream>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/handshake/facade_cp_connect_req.h"
#include "comm/handshake/facade_cp_connect_rsp.h"
#include "comm/handshake/facade_cp_require_req.h"
#include "comm/handshake/facade_cp_require_rsp.h"
#include "comm/handshake/handshake_capability.h"
#include "comm/packet/header.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_syslog_config.h"
#include "util/syslog_adapter.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {

namespace {
const char* STATE_NAMES[] = {"IDLE", "AWAIT_co_CP_REQ_SP_RSP", "AWAIT_co_CP_CONN_SP_RSP", "CONNECTED_TO_SP",
                             "ERROR_CP_SP"};
constexpr int STATE_COUNT = sizeof(STATE_NAMES) / sizeof(STATE_NAMES[0]);

unsigned nonNegative(int value) { return static_cast<unsigned>(std::max(value, 0)); }

// "[low-high]" of a version refusal's data; one byte stands for both ends, none shows "[]".
std::string versionRange(const BufAccess& data) {
  std::string out = "[";
  if (data.size() > 0) {
    const unsigned low = data.begin()[0];
    const unsigned high = data.size() > 1 ? data.begin()[1] : low;
    out += std::to_string(low) + "-" + std::to_string(high);
  }
  return out + "]";
}
}  // namespace

FacadeContextCP_SP::FacadeContextCP_SP(unsigned cpId, unsigned char version, bool defaultTimeout)
    : FacadeContextConnect(TSI{cpId, 0, 0}) {
  initialInterval = nonNegative(Configuration::instance->timeoutCP(defaultTimeout));
  maxCount = nonNegative(Configuration::instance->maxRetransCP(defaultTimeout));
  resetRetransmit();
  proposedVersion = version;
  asyncDialogue = true;
}

FacadeContextCP_SP::~FacadeContextCP_SP() = default;

std::string FacadeContextCP_SP::stateName(int state) {
  std::string out = "CP_SP::";
  setStateName(out, state, STATE_NAMES, STATE_COUNT);
  return out;
}

std::string FacadeContextCP_SP::stateName() const { return stateName(cpSpState); }

void FacadeContextCP_SP::setState(int state) {
  cpSpState = state;
  TLOG(LogMask::STATE) << tsi << " new State: " << stateName();
}

void FacadeContextCP_SP::fail() {
  currentRequest.reset();
  setState(ERROR_CP_SP);
}

void FacadeContextCP_SP::timeout() { setState(ERROR_CP_SP); }

std::ostream& FacadeContextCP_SP::print(std::ostream& os) const {
  return FacadeContextConnect::print(os, "ClientPeer: FacadeContextCP_SP", stateName());
}

boost::shared_ptr<Facade> FacadeContextCP_SP::factoryCpReqSpRequest(PayloadSPId::type_t type, const std::string& spId) {
  if (cpSpState != IDLE || currentRequest) {
    TLOG_ERROR << "Illegal event in this state:" << cpSpState;
    return nullptr;
  }
  auto request = boost::make_shared<FacadeImplCPRequireReq>(*this, type, spId);
  if (!request->packet) {
    TLOG_ERROR << "Can't create Request in state:" << cpSpState;
    return nullptr;
  }
  currentRequest = request;
  setState(AWAIT_co_CP_REQ_SP_RSP);
  request->retransmitable = true;
  resetRetransmit();
  request->stateName = stateName(AWAIT_co_CP_REQ_SP_RSP);
  return request;
}

boost::shared_ptr<FacadeImpl> FacadeContextCP_SP::analyse(std::shared_ptr<Packet> pck) {
  if (!pck) {
    TLOG_ERROR << tsi << " pck == 0";
    return nullptr;
  }
  TLOG_DEBUG << tsi << " analyse " << PacketHdrPH(*pck, true) << " in state: " << stateName();
  if (cpSpState == ERROR_CP_SP) {
    TLOG_ERROR << tsi << " can't receive packets in state CP_SP::ERROR";
    return nullptr;
  }
  if (pck->sequence() != seqI) {
    TLOG_M(PROTOCOL, LogMask::TRACE) << tsi << " sequence number:" << pck->sequence() << ", expected:" << seqI;
    return nullptr;
  }
  if (!currentRequest) {
    TLOG_ERROR << tsi << " state inconsistency in context:" << stateName();
    fail();
    return nullptr;
  }
  if (cpSpState == AWAIT_co_CP_REQ_SP_RSP) return analyseFirstAnswer(pck);
  return analyseConnectAnswer(pck);
}

boost::shared_ptr<Facade> FacadeContextCP_SP::factorySender(boost::shared_ptr<Facade>& answer) {
  TLOG_TRACE << tsi << " factorySender in state: " << stateName();
  if (cpSpState != AWAIT_co_CP_REQ_SP_RSP || !currentRequest) {
    TLOG_ERROR << tsi << " illegal event in this state:" << stateName();
    return nullptr;
  }
  if (failure != 0) {
    fail();
    notifyCode = notifyCodeOf(failure);
    return nullptr;
  }
  ++seqI;
  auto request = boost::make_shared<FacadeImplCPConnectReq>(*this, answer, this_end);
  if (!request->packet) {
    TLOG_ERROR << tsi << " can't create Request in state:" << stateName();
    return nullptr;
  }
  setState(AWAIT_co_CP_CONN_SP_RSP);
  currentRequest = request;
  resetRetransmit();
  request->retransmitable = true;
  request->stateName = stateName(AWAIT_co_CP_CONN_SP_RSP);
  TLOG_DEBUG << tsi << " send " << PacketHdrPH(*request->packet, true) << " in state: " << stateName();
  return request;
}

boost::shared_ptr<FacadeImpl> FacadeContextCP_SP::analyseConnectAnswer(const std::shared_ptr<Packet>& pck) {
  if (pck->tsi() != tsi) {
    TLOG_M(PROTOCOL, LogMask::WARN) << tsi << " unexpected TSI in message: " << pck->tsi() << " Expected: " << tsi;
    return nullptr;
  }
  if (cpSpState != AWAIT_co_CP_CONN_SP_RSP) {
    TLOG_TRACE << tsi << " invalid packet in state: " << stateName();
    return nullptr;
  }
  auto answer = boost::make_shared<FacadeImplCPConnectRsp>(pck, *this);
  if (!answer->validReceived()) {
    TLOG_TRACE << tsi << " invalid packet in state: " << stateName();
    return nullptr;
  }
  unsigned code = 0;
  BufAccess data(static_cast<const uint8_t*>(nullptr), 0);
  if (answer->getNotification(code, data)) {
    notifyCode = code;
    fail();
    return answer;
  }
  // The proof verified: what the answer carries is the basestation's word from here on.
  std::shared_ptr<Payload> container;
  if (std::shared_ptr<Payload> gw = pck->getPayload(Payload::GW, container, 0)) {
    boost::asio::ip::tcp::endpoint endpoint;
    GatewayConnectionId id;
    if (gw->getGW(&endpoint, nullptr, &id)) {
      gateway = endpoint;
      setGwConnId(id);
    }
  }
  if (std::shared_ptr<Payload> gwws = pck->getPayload(Payload::GWWS, container, 0)) {
    std::string url;
    uint32_t part = 0;
    GatewayConnectionId id;
    if (auto typed = std::dynamic_pointer_cast<PayloadGWWS>(gwws)) {
      if (typed->getGWWS(&url, &part, &id)) {
        gwwsUrl = url;
        if (id != gwConnId()) TLOG_WARN << gwConnId() << " != " << id;
        setGwConnId(id);
        TLOG_TRACE << "websocket gateway node " << url;
      }
    }
  }
  if (auto syslog = std::dynamic_pointer_cast<PayloadSyslogConfig>(pck->getPayload(Payload::SYSLOG_CONFIG, container, 0))) {
    TLOG_TRACE << "Syslog config payload " << static_cast<const void*>(syslog.get());
    (void)updateSyslogSettings(syslog->getSyslogConfig());
  }
  updateCapabilities(pck, peerCapabilities);
  ++seqI;
  currentRequest.reset();
  setState(CONNECTED_TO_SP);
  return answer;
}

boost::shared_ptr<FacadeImpl> FacadeContextCP_SP::analyseFirstAnswer(const std::shared_ptr<Packet>& pck) {
  auto answer = boost::make_shared<FacadeImplCPRequireRsp>(pck, *this);
  if (!answer->validReceived()) {
    TLOG_TRACE << tsi << " invalid packet in state: " << stateName();
    return nullptr;
  }
  unsigned code = 0;
  BufAccess data(static_cast<const uint8_t*>(nullptr), 0);
  const bool notified = answer->getNotification(code, data);
  const bool versionValid = Header::isVersionValidInitiator(protocolVersion);
  if (notified || !versionValid) {
    if (notified && code == PayloadNotify::ERROR_PROTOCOL_VERSION) {
      TLOG_ERROR << tsi << " Protocol version conflict, supported by ServerPeer: " << versionRange(data);
    } else if (!notified) {
      code = PayloadNotify::ERROR_PROTOCOL_VERSION;
      TLOG_ERROR << tsi << " Protocol version not supported: " << static_cast<unsigned>(protocolVersion);
    }
    notifyCode = code;
    fail();
    return answer;
  }

  peer = pck->endpoint();
  tsi.sp = pck->tsiSP();
  tsi.co = pck->tsiCO();
  readProgramVersion(*pck, peerVersion);
  std::shared_ptr<Payload> container;
  if (std::shared_ptr<Payload> ep = pck->getPayload(Payload::EP, container, 0)) {
    boost::asio::ip::udp::endpoint stun;
    if (ep->getEP(&stun)) stunServerEndpoint = stun;
  }
  updateCapabilities(pck, peerCapabilities);
  if (!peerCapabilities.codes().empty()) {
    const uint16_t first = peerCapabilities.codes().front();
    TLOG_TRACE << tsi << " Micro device with encryption code: 0x" << std::hex << first << std::dec;
    crypto()->setDataMode(static_cast<CryptoContext::code_t>(first));
  }
  storeDescriptions(*pck);
  return answer;
}

void FacadeContextCP_SP::storeDescriptions(const Packet& pck) {
  std::shared_ptr<Payload> container;
  for (int index = 0;; ++index) {
    std::shared_ptr<Payload> descr = pck.getPayload(Payload::DESCR, container, index);
    if (!descr) break;
    uint8_t type = 0;
    std::vector<uint8_t> bytes;
    if (!descr->getDescr(type, bytes)) {
      TLOG_WARN << tsi << " Can't get DESCR content";
      continue;
    }
    const std::string text(bytes.begin(), bytes.end());
    switch (type) {
      case MicroInfo::VERSION:
        TLOG_INFO << tsi << " Micro VERSION: " << text;
        break;
      case MicroInfo::URL:
        TLOG_INFO << tsi << " Micro URL: " << text;
        break;
      default:
        TLOG_INFO << tsi << " Micro Desc type " << static_cast<unsigned>(type) << ": " << text;
        break;
    }
    microInfo.insert(std::make_pair(type, text));
  }
}

}  // namespace trelk
