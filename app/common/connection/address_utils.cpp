#include "app/common/connection/address_utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace trelk {

const char* inet_ntop(int family, const void* source, char* destination, unsigned int size) {
  return ::inet_ntop(family, source, destination, static_cast<socklen_t>(size));
}

bool getActiveInterfaces(std::set<std::string>& addresses) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    TLOG_ERROR << "getifaddrs() failed";
    return false;
  }
  for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
    if (trelk::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) {
      const int error = errno;
      TLOG_ERROR << "inet_ntop() failed, errno=" << error << ": " << std::strerror(error);
      ::freeifaddrs(list);
      return false;
    }
    TLOG_TRACE << "Found interface: " << text;
    addresses.insert(text);
  }
  ::freeifaddrs(list);
  TLOG_TRACE << "Found " << addresses.size() << " interface(s)";
  return true;
}

}  // namespace trelk
