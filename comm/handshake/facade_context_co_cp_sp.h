#pragma once
// The controller's side of the connect handshake: it stands between a client peer and a server
// peer, passes each request of the client on to the server and each answer back, and follows
// the exchange:
//
//   IDLE_cp --CP_REQ_SP forwarded--> AWAIT_sp_CP_REQ_SP_RSP --answer forwarded--> AWAIT_cp_CP_CONN_SP_REQ
//   AWAIT_cp_CP_CONN_SP_REQ --CP_CONN_SP forwarded--> AWAIT_sp_CP_CONN_SP_RSP
//   AWAIT_sp_CP_CONN_SP_RSP --answer forwarded--> CONNECTED_CP_TO_SP
//   an answer with a NOTIFY is forwarded all the same and ends in ERROR_CO_CP_SP (final)
//   any --registerSPIdFailure--> CONNECT_DENIED (the client is answered with NOTIFY 0x8001)
//
// The two peers are told apart by endpoint: peer is the client, peerSP the server. seqR is the
// sequence number of the client's next request and grows with each accepted server answer; each
// forwarded request sets seqI to seqR, against which the server's answer is checked.
//
// The controller passes bytes on, never re-encodes them: only the first request gets the
// controller part. Its crypto context is a forwarder, since the CRYPTO payloads and the proofs
// belong to the two peers. A repeated request is answered from what was stored; nothing is
// resent on a timer.
//
// Host's calling order: each packet from either peer to analyse; a non-empty result to
// factorySender, whose non-empty result goes to the client when forClient is true, else to the
// server. A host that cannot find the server named in an accepted CP_REQ_SP calls
// registerSPIdFailure between the two.
//
// No threads, no locks: one thread at a time makes every call.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "comm/handshake/facade_context_forward.h"
#include "util/buffer.h"
#include "util/program_version.h"
#include "util/trelkendpoint.h"

namespace trelk {

class FacadeImpl;

class FacadeContextCO_CP_SP : public FacadeContextForward {
  struct Key {
    explicit Key() = default;
  };

 public:
  enum class State : int {
    IDLE_cp = 0,
    AWAIT_sp_CP_REQ_SP_RSP = 1,
    AWAIT_cp_CP_CONN_SP_REQ = 2,
    AWAIT_sp_CP_CONN_SP_RSP = 3,
    CONNECTED_CP_TO_SP = 4,
    CONNECT_DENIED = 5,
    ERROR_CO_CP_SP = 6,
  };

  // A controller context in IDLE_cp with the given controller part; empty for a part of 0,
  // which the refusal of a client peer could not carry.
  static boost::shared_ptr<FacadeContextCO_CP_SP> create(uint64_t controllerPart);
  FacadeContextCO_CP_SP(Key, uint64_t controllerPart);
  ~FacadeContextCO_CP_SP() override;

  // The reader of a packet from either peer, or the stored request when the client repeats one
  // whose answer (or forwarded copy) is to be sent again; empty when the packet is dropped.
  boost::shared_ptr<FacadeImpl> analyse(std::shared_ptr<Packet> pck);
  // What to send for the facade analyse returned; *forClient tells whether it goes to the client
  // peer (true) or the server peer (false). Empty: nothing is sent.
  boost::shared_ptr<Facade> factorySender(boost::shared_ptr<Facade>& received, bool* forClient);
  // The server peer named by the client cannot be found: the next factorySender refuses the
  // client.
  void registerSPIdFailure();
  // False in IDLE_cp, changing nothing; otherwise the next factorySender resends the last facade
  // sent, to the client peer (Rsp) or to the server peer (Req).
  bool setRetransRsp();
  bool setRetransReq();
  // The bytes equal those of the last answer accepted from the server peer.
  bool isCopyOfReceivedRsp(const Buffer* bytes) const;

  std::string stateName() const;
  static std::string stateName(int state);
  std::ostream& print(std::ostream& os) const override;

  ProgramVersion peerSPVersion;
  State state = State::IDLE_cp;
  Endpoint peerSP;
  boost::shared_ptr<Facade> lastReceivedRsp;
  bool retransReq = false;

 private:
  void setState(State next);
  boost::shared_ptr<FacadeImpl> inconsistent();
  boost::shared_ptr<FacadeImpl> takeFirstRequest(const std::shared_ptr<Packet>& pck);
  boost::shared_ptr<FacadeImpl> afterAnswer(const std::shared_ptr<Packet>& pck);
  boost::shared_ptr<FacadeImpl> bySender(const std::shared_ptr<Packet>& pck);
  boost::shared_ptr<FacadeImpl> read(const std::shared_ptr<Packet>& pck);
  bool isCopyOfRequest(const Packet& pck) const;
  boost::shared_ptr<FacadeImpl> repeatedRequest();
  boost::shared_ptr<Facade> resend(bool* forClient, bool toClient);
};

}  // namespace trelk
