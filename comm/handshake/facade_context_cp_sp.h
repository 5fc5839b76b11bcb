#pragma once
// The client's side of the connect handshake with a basestation. The connect state machine
// builds it, asks for the CP_REQ_SP request, resends it on its timers and hands every answer to
// analyse:
//
//   IDLE --request--> AWAIT_co_CP_REQ_SP_RSP --accepted answer--> (still 1, data stored)
//                          |--NOTIFY or bad version--> ERROR_CP_SP (final)
//   AWAIT_co_CP_REQ_SP_RSP --connect request--> AWAIT_co_CP_CONN_SP_RSP
//                          |--access failure recorded--> ERROR_CP_SP
//   AWAIT_co_CP_CONN_SP_RSP --verified answer--> CONNECTED_TO_SP
//                           |--NOTIFY--> ERROR_CP_SP
//   any --answer without request outstanding, or timeout()--> ERROR_CP_SP
//
// An invalid or out-of-sequence answer changes nothing. The first answer carries no proof: its
// capabilities, data code and STUN endpoint are what the basestation claims, not yet
// authenticated. The second answer's gateways and syslog settings apply only once its proof
// verified.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "comm/handshake/facade_context_connect.h"
#include "comm/packet/payload_typed_buf.h"

namespace trelk {

class FacadeImpl;

class FacadeContextCP_SP : public FacadeContextConnect {
 public:
  enum cpSpState_t : int {
    IDLE = 0,
    AWAIT_co_CP_REQ_SP_RSP = 1,
    AWAIT_co_CP_CONN_SP_RSP = 2,
    CONNECTED_TO_SP = 3,
    ERROR_CP_SP = 4,
  };

  // Client part cpId; timings from the configured timeoutCP and maxRetransCP (their built-in
  // defaults with defaultTimeout); proposes version.
  FacadeContextCP_SP(unsigned cpId, unsigned char version, bool defaultTimeout);
  ~FacadeContextCP_SP() override;

  // The request facade, encoded and retransmitable; empty outside IDLE, with a request
  // outstanding, or when it cannot be built.
  boost::shared_ptr<Facade> factoryCpReqSpRequest(PayloadSPId::type_t type, const std::string& spId);
  // Empty: the packet is ignored. Otherwise the reader's facade; cpSpState tells whether the
  // answer was accepted (still 1) or ended the handshake (4).
  boost::shared_ptr<FacadeImpl> analyse(std::shared_ptr<Packet> pck);
  // The CP_CONN_SP request built on the accepted first answer; empty outside
  // AWAIT_co_CP_REQ_SP_RSP, after an access failure (which ends the handshake) or when it cannot
  // be built.
  boost::shared_ptr<Facade> factorySender(boost::shared_ptr<Facade>& answer);

  std::string stateName() const;
  static std::string stateName(int state);
  void timeout() override;
  std::ostream& print(std::ostream& os) const override;

  int cpSpState = IDLE;

 private:
  void setState(int state);
  void fail();
  boost::shared_ptr<FacadeImpl> analyseFirstAnswer(const std::shared_ptr<Packet>& pck);
  boost::shared_ptr<FacadeImpl> analyseConnectAnswer(const std::shared_ptr<Packet>& pck);
  void storeDescriptions(const Packet& pck);
};

}  // namespace trelk
