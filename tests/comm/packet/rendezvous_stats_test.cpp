#include "comm/packet/rendezvous_stats.h"

#include <sstream>

#include <gtest/gtest.h>

namespace trelk {
namespace {

TEST(RendezvousStatsPrint, ShowsCountsAndTheRendezvousType) {
  struct Case {
    int32_t ports;
    int32_t sockets;
    bool symmetric;
    const char* text;
  };
  for (const Case& c : {Case{0, 0, false, "Rendezvous stats. Ports opened 0, Sockets opened 0, rendezvous type 0"},
                        Case{200, 19, true, "Rendezvous stats. Ports opened 200, Sockets opened 19, rendezvous type 1"}}) {
    RendezvousStats stats;
    stats.portsOpened = c.ports;
    stats.socketsOpened = c.sockets;
    stats.symmetricTraversal = c.symmetric;
    stats.ownNatType = 7;  // not printed
    std::ostringstream os;
    os << stats;
    EXPECT_EQ(os.str(), c.text);
  }
}

}  // namespace
}  // namespace trelk
