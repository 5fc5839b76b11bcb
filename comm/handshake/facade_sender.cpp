#include "comm/handshake/facade_sender.h"

#include "base/log.h"
#include "comm/handshake/facade_context_co_cp_sp.h"
#include "comm/packet/payload_nonce.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {

namespace {
typedef FacadeContextCO_CP_SP::State State;

// The refusal of a client peer whose server peer is unknown, answering its CP_REQ_SP.
std::shared_ptr<Packet> refusal(const FacadeContextCO_CP_SP& ctx, const std::shared_ptr<Packet>& request) {
  // The context never holds a controller part of 0, which the answer's constructor would end
  // the process on; a received request is all that is left to check.
  if (!request || !request->isHeaderValid() || ctx.tsi.co == 0) return nullptr;
  const uint8_t version = ctx.protocolVersion != 0 ? ctx.protocolVersion : request->version();
  auto answer = std::make_shared<Packet>(version, request, static_cast<uint64_t>(ctx.tsi.co));
  (void)answer->insertPayload(std::make_shared<PayloadNotify>(PayloadNotify::ERROR_UNKNOWN_SERVER, 0, nullptr));
  if (!answer->encode()) return nullptr;
  return answer;
}
}  // namespace

FacadeSender::FacadeSender(FacadeContextCO_CP_SP& ctx, std::shared_ptr<Packet> pck) {
  const State state = ctx.state;
  const bool waiting = state == State::IDLE_cp || state == State::CONNECT_DENIED;
  const bool forwarding = state == State::AWAIT_sp_CP_REQ_SP_RSP || state == State::AWAIT_cp_CP_CONN_SP_REQ ||
                          state == State::AWAIT_sp_CP_CONN_SP_RSP || state == State::CONNECTED_CP_TO_SP ||
                          state == State::ERROR_CO_CP_SP;
  // Nothing is sent before the first packet, and something has been by every later state.
  if ((!waiting && !forwarding) || waiting == static_cast<bool>(ctx.currentRequest)) {
    TLOG_ERROR << "State inconsistency in context";
    return;
  }
  if (state == State::CONNECT_DENIED) {
    packet = refusal(ctx, pck);
    return;
  }
  if (!transferPacket(pck)) {
    TLOG_ERROR << "Can't get packet from input";
    return;
  }
  if (state == State::IDLE_cp) packet->setCO(ctx.tsi.co);
}

FacadeSender::~FacadeSender() = default;

bool FacadeSender::transferPacket(std::shared_ptr<Packet> pck) {
  if (!pck || pck->getIBufPtr() == nullptr) return false;
  std::shared_ptr<Packet> copy = Packet::createOutputPacketFromInputPacket(pck);
  if (!copy || copy->state() != Packet::ENCODED) return false;
  packet = copy;
  return true;
}

}  // namespace trelk
