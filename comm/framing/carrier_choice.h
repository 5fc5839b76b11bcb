#pragma once
// Which of up to two carriers a framing keeps, as events in and actions out: the UDP carrier
// wins whenever it connects; the relay carrier is kept only once UDP has failed or was never
// given. Once a carrier is chosen, or the connect has ended as failed, every carrier that
// connects later is closed. No timers, no locks: the framing feeds it under its own lock.
#include <cstdint>
#include <iosfwd>

namespace trelk {

class CarrierChoice {
 public:
  enum class Carrier { NONE, UDP, RELAY };
  // One carrier's connect: 0 pending, 1 connected, 2 failed (also when not given).
  enum class Connect : uint32_t { PENDING = 0, CONNECTED = 1, FAILED = 2 };
  enum class Phase { CONNECTING, CHOSEN, FAILED };

  // What the framing must do now, in this order: close, choose, or end the connect as failed.
  struct Actions {
    bool closeUdp = false;
    bool closeRelay = false;
    Carrier choose = Carrier::NONE;
    bool failed = false;
  };

  Actions start(bool haveUdp, bool haveRelay);
  Actions udpConnected(bool ok);
  Actions relayConnected(bool ok);
  // The connect timer expired, or the framing was closed while connecting.
  Actions end();

  Phase phase() const { return phase_; }
  Carrier chosen() const { return chosen_; }
  Connect udp() const { return udp_; }
  Connect relay() const { return relay_; }

 private:
  Actions choose(Carrier carrier);
  Actions fail();

  Phase phase_ = Phase::CONNECTING;
  Carrier chosen_ = Carrier::NONE;
  Connect udp_ = Connect::PENDING;
  Connect relay_ = Connect::PENDING;
};

std::ostream& operator<<(std::ostream& os, CarrierChoice::Phase phase);

}  // namespace trelk
