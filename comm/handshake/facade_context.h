#pragma once
// The state of one connect handshake, shared by every role: the session identifier, the
// sequence numbers, the agreed protocol version, the request waiting for its answer, the crypto
// context, the peer's endpoints and gateway data, and why this side refuses the peer.
//
// Sequence numbers: seqI is what this side's requests carry and what the answers to them must
// carry; seqR is what the next request from the peer must carry.
//
// No threads, no locks: the actor of one connect attempt makes every call.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/handshake/facade.h"
#include "comm/handshake/retransmission.h"
#include "comm/packet/ipx_data.h"
#include "comm/packet/peer_capability.h"
#include "crypto/crypto_context.h"
#include "util/buffer.h"
#include "util/program_version.h"
#include "util/trelkendpoint.h"
#include "util/tsi.h"

namespace trelk {

class FacadeContext : private boost::noncopyable, public Retransmission {
 public:
  // Why this side refuses the peer; 0 is none. Each maps onto the NOTIFY code that ends the
  // handshake (notifyCodeOf).
  typedef int accessFailure_t;
  typedef uint32_t group_t;

  enum versionCheck_t { VERSION_OK = 0, VERSION_CHANGED = 1, VERSION_ADOPTED = 2, VERSION_CONFLICT = 3 };

  FacadeContext(const TSI& tsi, unsigned doublingLimit);
  ~FacadeContext() override;

  // Internal error on this class: fatal line, stack dump, process exit.
  virtual void ipxPeer(const IPXdata& ipx);
  virtual bool getPeerCapabilities(PeerCapability& out);
  virtual void setOtherPeerEnableMicroFB() {}
  virtual void setOtherPeerAllowHandshakeU() {}
  virtual void timeout() {}
  virtual std::ostream& print(std::ostream& os) const = 0;

  // 0 accepted, 1 accepted with the version the peer changed to, 2 not valid but adopted,
  // 3 conflict (failure 1 recorded).
  int verifyProtocolVersion(uint8_t version);
  void accessFailure(accessFailure_t reason) { failure = reason; }
  // The NOTIFY code that a failure ends the handshake with: 0x8004 for values outside 1-10.
  static uint32_t notifyCodeOf(accessFailure_t reason);

  // facade is currentRequest itself.
  bool retransmitAllowed(boost::shared_ptr<Facade>& facade) const;
  // False when facade is not currentRequest; true when one more sending is allowed; otherwise
  // timeout() runs and false.
  bool sendAfterTimeout(const boost::shared_ptr<Facade>& facade);
  // The bytes equal those of the last request received; false, after warning dumps of both, when
  // they differ or one is missing; false without a last request.
  bool isCopyOfReceived(const Buffer* buffer) const;

  void stunServer(const std::string& host);

  // Appends names[state], or "unknown(" state ")" outside [0, count).
  static void setStateName(std::string& out, int state, const char** names, int count);
  std::ostream& print(std::ostream& os, const std::string& name, const std::string& state) const;

  const boost::shared_ptr<CryptoContext>& crypto() const { return crypto_; }

  ProgramVersion peerVersion;
  TSI tsi;
  uint8_t protocolVersion = 0;
  uint8_t proposedVersion = 0;
  uint16_t seqI = 0;
  uint16_t seqR = 0;
  bool retransRsp = false;
  Endpoint peer;
  boost::shared_ptr<Facade> currentRequest;
  boost::shared_ptr<Facade> lastReceived;
  accessFailure_t failure = 0;

 protected:
  boost::shared_ptr<CryptoContext> crypto_;

 public:
  boost::asio::ip::tcp::endpoint gateway;
  std::string gwwsUrl;
  boost::asio::ip::udp::endpoint stunServerEndpoint;
  std::multimap<std::string, std::string> basestationAuth;
};

std::ostream& operator<<(std::ostream& os, const FacadeContext& ctx);

// The endpoint in its printed form.
std::string endpointText(const Endpoint& endpoint);

// The program version of the packet's first VERSION payload, wherever it stands; out stays as it
// was when there is none or it cannot be read.
void readProgramVersion(const Packet& pck, ProgramVersion& out);

}  // namespace trelk
