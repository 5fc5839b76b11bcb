#pragma once
// The result of a connect, from which the connection's framing is built: the relay connections,
// the data-phase crypto, the TSI, the peer's capabilities, a direct endpoint and the statistics
// report. The connect actors fill it in while its owner waits; the client peer's form adds
// what it needs to pick the builder.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <boost/asio/ip/udp.hpp>

#include "comm/framing/connection_settings.h"
#include "comm/framing/fallback_connection.h"
#include "comm/packet/peer_capability.h"
#include "util/clock.h"
#include "util/tsi.h"

namespace trelk {

class CryptoHelper;
class Framing;
class StatisticsMessageClient;

class ConnectionData {
 public:
  enum connect_t : int { FAILURE = 0, UDT = 1, TCP = 2, UDP = 3 };
  typedef std::set<FallbackConnectionPtr> Fallbacks;

  explicit ConnectionData(std::shared_ptr<CryptoHelper> crypto);
  virtual ~ConnectionData();

  // "FAILURE", "UDT", "TCP", "UDP"; any other value as its decimal text.
  static std::string connectResultStr(connect_t result);

  // The framing of the connection; the base builds the relay-only framing without the client
  // role. Empty when none could be built.
  virtual std::shared_ptr<Framing> createFraming(const char* name);
  // TSI, " PROTO=" and the protocol, then " FB=", " DIRECT=", " CRYPTO=" and " NULLCRYPTO=", each
  // with 1 or 0.
  virtual void print(std::ostream& os) const;

  // No crypto, or crypto in the null data mode.
  bool hasNullCrypto() const;
  // False while the direct endpoint is IPv4 0.0.0.0 port 0, out then untouched; otherwise out
  // (when given) gets it.
  bool directlyConnected(boost::asio::ip::udp::endpoint* out) const;
  void setAdditional(const TSI& tsi, uint8_t protocol, const PeerCapability& capability);
  void addFbs(const Fallbacks& connections);
  // A copy of the relay set: the same shared pointers.
  Fallbacks fbs() const { return fallbacks; }

  Fallbacks fallbacks;
  std::shared_ptr<CryptoHelper> crypto;
  TSI tsi;
  uint8_t protocol = 0;
  PeerCapability capability;
  boost::asio::ip::udp::endpoint directEndpoint{boost::asio::ip::address_v4::any(), 0};
  std::shared_ptr<StatisticsMessageClient> statistics;
  // Handed to the carriers and the framing the framing factory makes for this connection.
  ConnectionSettingsSource settings = configurationSettings();
  // The framing's clock, handed to what it makes.
  std::shared_ptr<Clock> clock = realClock();
};

}  // namespace trelk
