#pragma once
// The machine's own IPv4 interface addresses.
#include <set>
#include <string>

namespace trelk {

// Adds the dotted text of every IPv4 interface address: loopback and interfaces that are down
// included, IPv6 left out, an address on several interfaces once. False, with an error line,
// when the interface list cannot be read or an address cannot be written; what was added before
// stays in the set.
bool getActiveInterfaces(std::set<std::string>& addresses);

// The operating system's inet_ntop with the same arguments.
const char* inet_ntop(int family, const void* source, char* destination, unsigned int size);

}  // namespace trelk
