#include "comm/handshake/facade.h"

#include <algorithm>
#include <ostream>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/make_shared.hpp>

#include "base/configuration_impl.h"
#include "base/log.h"
#include "comm/handshake/facade_context.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {

namespace {
constexpr size_t RECEIVED_DUMP = 256;
constexpr size_t INVALID_DUMP = 1024;

bool facadeDebugOn() {
  LogMask* record = LogHandle::recordOf(Log::FACADE);
  return record != nullptr && record->enabled(LogMask::DBG);
}
}  // namespace

Facade::Facade() : tracker_("trelk::Facade") {}

Facade::~Facade() = default;

bool Facade::isRetransmitable(FacadeContext& ctx, int& interval, unsigned* count) const {
  if (!retransmitable) return false;
  interval = static_cast<int>(ctx.jitteredInterval(count));
  return true;
}

std::shared_ptr<OBufferOwner> Facade::getTransmitBuffer() const {
  return packet ? packet->getEncodedBuffer() : nullptr;
}

bool Facade::getNotification(unsigned& code, BufAccess& data) const {
  if (!packet) return false;
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> notify = packet->getPayload(Payload::NOTIFY, container, 0);
  uint32_t value = 0;
  size_t length = 0;
  const uint8_t* bytes = nullptr;
  if (!notify || !notify->getNotification(&value, &length, &bytes)) return false;
  code = value;
  data = BufAccess(bytes, length);
  return true;
}

bool Facade::getSPId(PayloadSPId::type_t& type, std::string& id) const {
  if (!packet) return false;
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> spId = packet->getPayload(Payload::SP_ID, container, 0);
  int subtype = 0;
  std::string text;
  if (!spId || !spId->getSPId(subtype, text)) return false;
  type = static_cast<PayloadSPId::type_t>(subtype);
  id = text;
  return true;
}

std::ostream& Facade::print(std::ostream& os) const {
  if (!packet || facadeDebugOn()) {
    os << "Facade: " << boost::core::demangle(typeid(*this).name()) << " in state: " << stateName;
    if (packet) {
      os << "\n" << std::string(80, '-') << "\n";
    } else {
      os << " (length(pck)=0)";
    }
  }
  if (packet) os << *packet;
  return os;
}

std::ostream& operator<<(std::ostream& os, const Facade& facade) { return facade.print(os); }

boost::shared_ptr<Facade> Facade::factoryProbe(std::shared_ptr<Packet> request) {
  // These two types require a controller part in an answer; a probe answer has none.
  if (!request || request->type() == Header::SP_ATTACH || request->type() == Header::CP_REQ_SP) {
    TLOG_ERROR << "Can't answer probe request of type "
               << (request ? Header::typeName(request->type()) : "none");
    return nullptr;
  }
  auto answer = std::make_shared<Packet>(static_cast<uint8_t>(Header::CURRENT_VERSION), request,
                                         static_cast<uint64_t>(0));
  if (!answer->encode()) return nullptr;
  auto facade = boost::make_shared<FacadeImplProbe>();
  facade->packet = answer;
  return facade;
}

bool FacadeImpl::receivePck(FacadeContext& ctx, std::shared_ptr<Packet> pck,
                            Header::type_t expectType, bool expectResponse, BufAccess* signedPart) {
  if (!pck) {
    TLOG_ERROR << "pck == 0";
    return false;
  }
  const uint8_t* received = pck->getIBufPtr();
  const size_t receivedLength = pck->getIBufLen();
  if (received == nullptr) {
    TLOG_ERROR << "Can't get Received buffer";
    return false;
  }
  packet = pck;
  const uint16_t expSeq = expectResponse ? ctx.seqI : ctx.seqR;
  // Keep-alive requests that fail are routine: they are not reported.
  const bool report = expectType != Header::SP_ALIVE || expectResponse;
  auto invalid = [&]() {
    if (report) {
      TLOG_TRACE << "Invalid packet:\n" << BufPH(received, std::min(receivedLength, INVALID_DUMP), 0);
    }
    return false;
  };

  if (!pck->readPayloads(ctx.crypto())) {
    if (report) {
      TLOG_ERROR << "!pck->readPayloads(rcv->buf_, &context.crypto())";
      TLOG_ERROR << "Received from " << endpointText(ctx.peer) << ":\n"
                 << BufPH(received, std::min(receivedLength, RECEIVED_DUMP), 0) << *pck;
    }
    return invalid();
  }
  if (!pck->isValid()) {
    if (report) TLOG_ERROR << "!pck->isValid():\n" << ctx << "\n--------------\n" << *pck;
    return invalid();
  }
  if (pck->type() != expectType) {
    if (report) {
      TLOG_ERROR << "pck->type() != expectType: " << static_cast<unsigned>(pck->type()) << "!="
                 << static_cast<unsigned>(expectType);
    }
    if (pck->type() == Header::SP_DETACH) return false;
    return invalid();
  }
  const unsigned version = pck->version();
  const int check = ctx.verifyProtocolVersion(pck->version());
  if (report && (check == FacadeContext::VERSION_CONFLICT || check == FacadeContext::VERSION_ADOPTED)) {
    // A conflict is an error; a version adopted by a responder only worth a trace.
    TLOG(check == FacadeContext::VERSION_CONFLICT ? LogMask::ERR : LogMask::TRACE)
        << "pck->version(): " << version << " not in [" << ConfigurationImpl::PROTOCOL_VERSION_LOWEST << "-"
        << ConfigurationImpl::PROTOCOL_VERSION_HIGHEST << "]";
  } else if (report && check == FacadeContext::VERSION_CHANGED) {
    TLOG_INFO << "Protocol changed by Peer from " << static_cast<unsigned>(ctx.proposedVersion) << " to "
              << static_cast<unsigned>(ctx.protocolVersion);
  }
  if (pck->isResponse() != expectResponse) {
    if (report) {
      TLOG_ERROR << "pck->isResponse() != expectR: " << (pck->isResponse() ? 1 : 0) << "!="
                 << (expectResponse ? 1 : 0);
    }
    return invalid();
  }
  if (pck->sequence() != expSeq) {
    if (report) TLOG_ERROR << "pck->sequence() != expSeq: " << pck->sequence() << "!=" << expSeq;
    return invalid();
  }
  if (signedPart != nullptr) {
    const size_t cut = pck->hasVerify() ? std::min(signedPart->size(), receivedLength) : 0;
    *signedPart = BufAccess(received, receivedLength - cut);
  }
  return true;
}

FacadeReceiver::FacadeReceiver(std::shared_ptr<Packet> pck) { packet = std::move(pck); }

std::ostream& FacadeReceiver::print(std::ostream& os) const {
  if (!packet) return os << "FacadeReceiver: someone removed out packet";
  return os << *packet;
}

}  // namespace trelk
