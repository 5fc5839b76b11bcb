#pragma once
// The answering side (server peer) of the connect handshake. Its owner hands each received
// handshake packet to analyse, judges the client's certificate, records any access failure and
// sends what factorySender returns:
//
//   IDLE_co --CP_REQ_SP taken, answered--> AWAIT_co_CP_CONN_SP_REQ   (failure 0)
//                                      \-> ERROR_SP_CP (final)      (NOTIFY answer)
//   AWAIT_co_CP_CONN_SP_REQ --CP_CONN_SP with a matching proof, answered--> CONNECTED_TO_CP
//                                                                  \-> ERROR_SP_CP (NOTIFY)
//
// After CONNECTED_TO_CP the owner starts the data phase with initSharedKey(false) on the crypto
// context and fails the connect when that returns false.
//
// A byte-identical repeat of the last request taken gets the stored answer again; any other
// packet that is not the next request is dropped without a change of state. The context never
// retransmits by itself.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/handshake/facade_context_connect.h"
#include "util/syslog_adapter.h"

namespace trelk {

class FacadeImpl;

class FacadeContextSP_CP : public FacadeContextConnect {
 public:
  enum spCpState_t : int {
    IDLE_co = 0,
    AWAIT_co_CP_CONN_SP_REQ = 1,
    CONNECTED_TO_CP = 2,
    ERROR_SP_CP = 3,
  };

  // TSI {0, spId, 0}.
  FacadeContextSP_CP(uint32_t spId, FacadeContext::group_t group);
  ~FacadeContextSP_CP() override;

  // The reading facade of a newly taken request, the stored facade of the last request when the
  // packet repeats it byte for byte, or empty when the packet is dropped.
  boost::shared_ptr<FacadeImpl> analyse(std::shared_ptr<Packet> packet);
  // The answer to what analyse returned, or the last answer again after a repeat; empty when
  // nothing is to be sent.
  boost::shared_ptr<Facade> factorySender(boost::shared_ptr<Facade>& received);
  // The device's data code for the answer's capabilities; the crypto context takes it as its data
  // mode when it is one it accepts.
  void setMicroCryptoCode(uint16_t code);
  // False in IDLE_co; otherwise the next factorySender repeats the last answer.
  bool setRetransRsp();

  std::string stateName() const;
  static std::string stateName(int state);
  std::ostream& print(std::ostream& os) const override;

  int spCpState = IDLE_co;
  FacadeContext::group_t group;
  bool groupUdp = false;
  uint16_t microCryptoCode = 0;
  boost::optional<SyslogConfig> syslogConfig;

 private:
  void setState(int state);
  boost::shared_ptr<FacadeImpl> inconsistent();
  boost::shared_ptr<FacadeImpl> takeNewRequest(const std::shared_ptr<Packet>& packet);
  boost::shared_ptr<FacadeImpl> takeRepeat(const std::shared_ptr<Packet>& packet);
  boost::shared_ptr<Facade> send(const boost::shared_ptr<Facade>& answer);
};

}  // namespace trelk
