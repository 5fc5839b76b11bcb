#include "comm/packet/rendezvous_stats.h"

#include <ostream>

namespace trelk {

std::ostream& operator<<(std::ostream& os, const RendezvousStats& stats) {
  return os << "Rendezvous stats. Ports opened " << stats.portsOpened << ", Sockets opened " << stats.socketsOpened
            << ", rendezvous type " << (stats.symmetricTraversal ? 1 : 0);
}

}  // namespace trelk
