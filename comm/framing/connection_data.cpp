#include "comm/framing/connection_data.h"

#include <ostream>

#include "comm/framing/framing_factory.h"
#include "comm/handshake/crypto_helper.h"
#include "statistics/client/statistics_message_client.h"

namespace trelk {

namespace {
bool isUnset(const boost::asio::ip::udp::endpoint& e) {
  return e.address().is_v4() && e.address().to_v4().to_uint() == 0 && e.port() == 0;
}
}  // namespace

ConnectionData::ConnectionData(std::shared_ptr<CryptoHelper> crypto) : crypto(std::move(crypto)) {}

ConnectionData::~ConnectionData() = default;

std::string ConnectionData::connectResultStr(connect_t result) {
  switch (result) {
    case FAILURE:
      return "FAILURE";
    case UDT:
      return "UDT";
    case TCP:
      return "TCP";
    case UDP:
      return "UDP";
  }
  return std::to_string(static_cast<int>(result));
}

std::shared_ptr<Framing> ConnectionData::createFraming(const char* name) {
  return FramingFactory::createServerFraming(*this, name);
}

bool ConnectionData::hasNullCrypto() const { return !crypto || crypto->hasNullCrypto(); }

bool ConnectionData::directlyConnected(boost::asio::ip::udp::endpoint* out) const {
  if (isUnset(directEndpoint)) return false;
  if (out) *out = directEndpoint;
  return true;
}

void ConnectionData::setAdditional(const TSI& t, uint8_t p, const PeerCapability& c) {
  tsi = t;
  protocol = p;
  capability = c;
}

void ConnectionData::addFbs(const Fallbacks& connections) { fallbacks.insert(connections.begin(), connections.end()); }

void ConnectionData::print(std::ostream& os) const {
  os << tsi << " PROTO=" << static_cast<unsigned>(protocol) << " FB=" << (fallbacks.empty() ? 0 : 1)
     << " DIRECT=" << (isUnset(directEndpoint) ? 0 : 1) << " CRYPTO=" << (crypto ? 1 : 0)
     << " NULLCRYPTO=" << (crypto && crypto->hasNullCrypto() ? 1 : 0);
}

}  // namespace trelk
