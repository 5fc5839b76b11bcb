/*
 * Checks how CarrierChoice picks between a UDP carrier and a relay as their connect results come
 * in. Each case in the table starts a new choice with the carriers it has, feeds it events through
 * apply(), compares the returned actions after each step and the phase at the end. UDP is
 * preferred: a relay that connects first is held open until UDP has connected or failed. Carriers
 * that lose, or that connect after the choice has failed, must be closed.
 */
#include "comm/framing/carrier_choice.h"

#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace trelk {
namespace {

typedef CarrierChoice::Carrier Carrier;
typedef CarrierChoice::Phase Phase;

// One event and what the choice must answer to it.
struct Step {
  // END stands for the end of the waiting time: it fails an open choice and changes nothing once a
  // carrier is chosen.
  enum Event { UDP_OK, UDP_FAIL, RELAY_OK, RELAY_FAIL, END } event;
  bool closeUdp;
  bool closeRelay;
  Carrier choose;
  bool failed;
};

struct Case {
  std::string name;
  bool haveUdp;
  bool haveRelay;
  std::vector<Step> steps;
  Phase phase;
};

CarrierChoice::Actions apply(CarrierChoice& c, Step::Event e) {
  switch (e) {
    case Step::UDP_OK:
      return c.udpConnected(true);
    case Step::UDP_FAIL:
      return c.udpConnected(false);
    case Step::RELAY_OK:
      return c.relayConnected(true);
    case Step::RELAY_FAIL:
      return c.relayConnected(false);
    case Step::END:
      return c.end();
  }
  // The switch names every enumerator, so only a value outside the enum gets here.
  return CarrierChoice::Actions();
}

TEST(CarrierChoice, EventsAndTheirActions) {
  // A step reads: event, closeUdp, closeRelay, choose, failed. In the second case RELAY_OK closes
  // and chooses nothing, then UDP_FAIL closes UDP and chooses the relay. The close flag of the
  // other carrier is set even where a case has no such carrier, as in "udp only".
  const Carrier N = Carrier::NONE, U = Carrier::UDP, R = Carrier::RELAY;
  const Case cases[] = {
      {"udp first, relay closed and closed again", true, true,
       {{Step::UDP_OK, false, true, U, false}, {Step::RELAY_OK, false, true, N, false}}, Phase::CHOSEN},
      {"relay waits for udp, then udp fails", true, true,
       {{Step::RELAY_OK, false, false, N, false}, {Step::UDP_FAIL, true, false, R, false}}, Phase::CHOSEN},
      {"relay first, udp connects later", true, true,
       {{Step::RELAY_OK, false, false, N, false}, {Step::UDP_OK, false, true, U, false}}, Phase::CHOSEN},
      {"udp fails, relay connects", true, true,
       {{Step::UDP_FAIL, false, false, N, false}, {Step::RELAY_OK, true, false, R, false}}, Phase::CHOSEN},
      {"both fail", true, true,
       {{Step::UDP_FAIL, false, false, N, false}, {Step::RELAY_FAIL, true, true, N, true}}, Phase::FAILED},
      {"relay fails, udp fails", true, true,
       {{Step::RELAY_FAIL, false, false, N, false}, {Step::UDP_FAIL, true, true, N, true}}, Phase::FAILED},
      {"udp only", true, false, {{Step::UDP_OK, false, true, U, false}}, Phase::CHOSEN},
      {"udp only fails", true, false, {{Step::UDP_FAIL, true, true, N, true}}, Phase::FAILED},
      {"relay only", false, true, {{Step::RELAY_OK, true, false, R, false}}, Phase::CHOSEN},
      {"time-out, then late carriers are closed", true, true,
       {{Step::END, true, true, N, true}, {Step::RELAY_OK, false, true, N, false},
        {Step::UDP_OK, true, false, N, false}},
       Phase::FAILED},
      {"end after a choice changes nothing", true, false,
       {{Step::UDP_OK, false, true, U, false}, {Step::END, false, false, N, false}}, Phase::CHOSEN},
  };
  for (const Case& c : cases) {
    CarrierChoice choice;
    const CarrierChoice::Actions started = choice.start(c.haveUdp, c.haveRelay);
    // Every case has at least one carrier, so the start alone must not fail.
    EXPECT_FALSE(started.failed) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const CarrierChoice::Actions a = apply(choice, s.event);
      EXPECT_EQ(s.closeUdp, a.closeUdp) << c.name << " step " << i;
      EXPECT_EQ(s.closeRelay, a.closeRelay) << c.name << " step " << i;
      EXPECT_EQ(s.choose, a.choose) << c.name << " step " << i;
      EXPECT_EQ(s.failed, a.failed) << c.name << " step " << i;
    }
    EXPECT_EQ(c.phase, choice.phase()) << c.name;
  }
}

// Without a carrier no event would ever settle the choice, so start() itself has to report the
// failure.
TEST(CarrierChoice, NoCarrierFailsAtTheStart) {
  CarrierChoice choice;
  EXPECT_TRUE(choice.start(false, false).failed);
  EXPECT_EQ(Phase::FAILED, choice.phase());
  EXPECT_EQ(CarrierChoice::Connect::FAILED, choice.udp());
  EXPECT_EQ(CarrierChoice::Connect::FAILED, choice.relay());
}

}  // namespace
}  // namespace trelk
