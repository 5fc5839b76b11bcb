#include "comm/framing/carrier_choice.h"

#include <ostream>

namespace trelk {

CarrierChoice::Actions CarrierChoice::start(bool haveUdp, bool haveRelay) {
  udp_ = haveUdp ? Connect::PENDING : Connect::FAILED;
  relay_ = haveRelay ? Connect::PENDING : Connect::FAILED;
  if (!haveUdp && !haveRelay) return fail();
  return Actions();
}

CarrierChoice::Actions CarrierChoice::choose(Carrier carrier) {
  Actions a;
  phase_ = Phase::CHOSEN;
  chosen_ = carrier;
  a.choose = carrier;
  // The carrier not chosen is closed whatever its connect is doing.
  if (carrier == Carrier::UDP) a.closeRelay = true;
  if (carrier == Carrier::RELAY) a.closeUdp = true;
  return a;
}

CarrierChoice::Actions CarrierChoice::fail() {
  Actions a;
  phase_ = Phase::FAILED;
  a.failed = true;
  a.closeUdp = true;
  a.closeRelay = true;
  return a;
}

CarrierChoice::Actions CarrierChoice::udpConnected(bool ok) {
  udp_ = ok ? Connect::CONNECTED : Connect::FAILED;
  Actions a;
  if (phase_ != Phase::CONNECTING) {
    // Too late: the relay was chosen or the connect has ended.
    a.closeUdp = chosen_ != Carrier::UDP;
    return a;
  }
  if (ok) return choose(Carrier::UDP);
  if (relay_ == Connect::CONNECTED) return choose(Carrier::RELAY);
  if (relay_ == Connect::FAILED) return fail();
  return a;  // the relay's outcome decides
}

CarrierChoice::Actions CarrierChoice::relayConnected(bool ok) {
  relay_ = ok ? Connect::CONNECTED : Connect::FAILED;
  Actions a;
  if (phase_ != Phase::CONNECTING) {
    a.closeRelay = chosen_ != Carrier::RELAY;
    return a;
  }
  // While UDP is pending the relay waits for its outcome.
  if (udp_ != Connect::FAILED) return a;
  return ok ? choose(Carrier::RELAY) : fail();
}

CarrierChoice::Actions CarrierChoice::end() {
  if (phase_ != Phase::CONNECTING) return Actions();
  return fail();
}

std::ostream& operator<<(std::ostream& os, CarrierChoice::Phase phase) {
  switch (phase) {
    case CarrierChoice::Phase::CONNECTING:
      return os << "CONNECTING";
    case CarrierChoice::Phase::CHOSEN:
      return os << "CHOSEN";
    case CarrierChoice::Phase::FAILED:
      return os << "FAILED";
  }
  return os << "?";
}

}  // namespace trelk
