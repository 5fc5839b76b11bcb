#pragma once
// The remote half of one connect ('c', connect id, 0): the client side of the connect handshake
// with the device's basestation. It sends CP_REQ_SP to every resolved address of the device name
// on every basestation port and over a websocket, each send with its own retransmission chain;
// takes the first acceptable answer, checks the basestation's certificate against the client
// peer's roots, waits a bounded time for the NAT analysis, sends CP_CONN_SP to the one endpoint
// that answered, and reports once to the connect-base actor ('n', connect id, 0) with
// CpRemoteConnectEnded: the relays and the data-phase crypto, or the failure code.
//
//   NOT_STARTED --start--> REQUESTING --answer--> AWAITING_STUN --analysis done--> CONNECTING
//        |                     |  \--answer, analysis done-------------------------/   |
//        \--no request--> FAILED <--chain used up, refused answer, name without address------/
//   CONNECTING --proven answer--> CONNECTED;  any pending state --abort--> ABORTED
//
// Nothing is built on a certificate that failed: the context then makes no CP_CONN_SP.
//
// Every handler runs under the actor's recursive mutex: events hold it already; startConnect
// (on the connecting caller's thread, under the connect-base actor's lock: that actor first),
// the resolver, websocket and NAT analysis completions and close take it. Completions hold a
// strong reference to the actor and do nothing once it is closed, so they never reach a client
// peer that has stopped.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "app/clientpeer/client_peer_connect_messages.h"
#include "comm/framing/connection_data.h"
#include "comm/packet/peer_capability.h"
#include "framework/automata.h"
#include "util/clock.h"
#include "util/trelkendpoint.h"

class ClientPeer;
class CpReqSpResponse;
class CpConnSpResponse;
class CpRemoteConnectEnded;

namespace trelk {
class Certificate;
class CryptoHelper;
class Facade;
class FacadeContextCP_SP;
class Packet;
class WebsocketClientConnection;
namespace stun {
class StunClient;
}
}  // namespace trelk

// What one remote attempt takes from the configuration, read when the attempt is made.
struct RemoteConnectSettings {
  // The basestation ports every resolved address is asked on (`controllerUDPPorts`); ports
  // outside 1-65535 are left out.
  std::vector<uint16_t> udpPorts{5566};
  bool disableUdpHandshake = false;        // `disableUDPHandshake`
  bool disableWebsocketHandshake = false;  // `disableWebsocketHandshake`
  std::string websocketProtocol = "ws";    // `websocketHandshakeProtocol`
  uint16_t websocketPort = 80;             // `websocketHandshakePort`
  std::string websocketPath = "/handshake";  // `websocketHandshakePath`
  std::string stunServer;                  // `stunServerDNS`
  bool disableDirectConnection = false;    // `disableDirectConnection`
  bool disableTcpFallback = false;         // `disableTcpFallback`
  bool disableWebsocketFallback = false;   // `disableWebsocketFallback`

  static RemoteConnectSettings fromConfiguration();
};

class ClientPeerConnectAutomata : public Automata, public boost::enable_shared_from_this<ClientPeerConnectAutomata> {
 public:
  enum State : int {
    NOT_STARTED = 0,
    REQUESTING = 1,
    AWAITING_STUN = 2,
    CONNECTING = 3,
    CONNECTED = 4,
    FAILED = 5,
    ABORTED = 6,
  };
  static const char* stateName(int state);

  // The port the name is resolved for; the ports sent to are the settings'.
  static constexpr const char* kResolveService = "5566";
  // The NAT analysis is waited for max(2 × the time to the answer, this) milliseconds.
  static constexpr int kMinStunWaitMs = 1000;

  // Settings from the configuration.
  static boost::shared_ptr<ClientPeerConnectAutomata> create(ClientPeer* clientPeer, const std::string& deviceName,
                                                             unsigned int connectId,
                                                             std::shared_ptr<trelk::Certificate> certificate,
                                                             unsigned char protocolVersion);
  static boost::shared_ptr<ClientPeerConnectAutomata> create(ClientPeer* clientPeer, const std::string& deviceName,
                                                             unsigned int connectId,
                                                             std::shared_ptr<trelk::Certificate> certificate,
                                                             unsigned char protocolVersion,
                                                             const RemoteConnectSettings& settings);
  ClientPeerConnectAutomata(ClientPeer* clientPeer, const std::string& deviceName, unsigned int connectId,
                            std::shared_ptr<trelk::Certificate> certificate, unsigned char protocolVersion,
                            const RemoteConnectSettings& settings);
  ~ClientPeerConnectAutomata() override;

  // Once, after the actor is in the actor list and its schedule and encryption wish are set on
  // context(). Nothing once closed.
  void startConnect();

  void event(const boost::shared_ptr<Message>& message) override;
  void close() override;
  std::string toString() const override;

  // The handshake context; the connect-base actor sets its schedule and wish before the start.
  // The readers below are for tests and dumps; they hold mutex() while they read.
  const boost::shared_ptr<trelk::FacadeContextCP_SP>& context() const { return context_; }
  int state() const { return state_; }
  // The NAT analysis has delivered its completion.
  bool stunDone() const { return stunDone_; }
  // Every (address, port) the name resolved to, in send order.
  const std::set<boost::asio::ip::udp::endpoint>& udpEndpoints() const { return udpEndpoints_; }

 private:
  void setState(int next);
  void startStunAnalysis();
  void startUdpPath();
  void startWebsocketPath();
  void stunAnalysisDone();
  void dnsIsResolved(const boost::system::error_code& error, boost::asio::ip::udp::resolver::results_type results);
  void websocketConnected(const boost::system::error_code& error);
  void sendCpReqSp(const boost::shared_ptr<NetworkChannel>& channel, const trelk::Endpoint& endpoint);
  void handleRetransmitMessage(const boost::shared_ptr<CpRetransmitMessage>& timer);
  void handleCpReqSpResponse(const CpReqSpResponse& message);
  void acceptServerCertificate();
  void continueWithStunResult();
  void sendCpConnSpReq();
  void handleCpConnSpResponse(const CpConnSpResponse& message);
  void abortConnect();
  void handleConnected(const std::shared_ptr<trelk::Packet>& answer);
  void handleError(int code);
  // The relays the proven answer offers; `proven` holds the capabilities that answer stated.
  trelk::ConnectionData::Fallbacks createFallbackConnections(const trelk::PeerCapability& proven);
  // Empty when the data cipher could not be keyed.
  std::shared_ptr<trelk::CryptoHelper> createCryptoHelper(const trelk::PeerCapability& proven);
  void sendResult(boost::shared_ptr<CpRemoteConnectEnded> ended);
  void closeHandshakeConnection();

  const boost::shared_ptr<trelk::FacadeContextCP_SP> context_;
  ClientPeer* const clientPeer_;  // not owned; used only until close
  const std::shared_ptr<trelk::Certificate> certificate_;
  const uint32_t connectId_;
  const std::string deviceName_;
  const RemoteConnectSettings settings_;
  std::shared_ptr<trelk::stun::StunClient> stunClient_;
  bool stunDone_ = false;
  bool reqSpAnswered_ = false;
  bool closed_ = false;
  trelk::Endpoint answeredFrom_;
  boost::shared_ptr<trelk::Facade> responseFacade_;
  boost::shared_ptr<trelk::Facade> requestFacade_;
  std::set<boost::asio::ip::udp::endpoint> udpEndpoints_;
  boost::asio::ip::udp::resolver resolver_;
  const trelk::Clock::TimePoint startTime_;
  int state_ = NOT_STARTED;
  boost::shared_ptr<trelk::WebsocketClientConnection> handshakeConnection_;
};
