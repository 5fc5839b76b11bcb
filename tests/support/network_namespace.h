#pragma once
// Runs a test's body in a child process inside fresh network and mount namespaces, so that it can
// make interfaces and name lookups of its own and nothing it sends leaves the machine.
//
// The child sees only a loopback interface (up) and the veth pairs asked for, a hosts file with
// localhost and the given names, and a resolver configuration that names 127.0.0.1 as the only
// name server (nothing listens there: a name the hosts file lacks fails at once). The child is a
// fresh run of the same test binary limited to the calling test, so it inherits no threads or
// singletons of the parent; its output appears in the parent's.
//
//     TEST(Suite, Name) {
//       NetworkNamespaceOptions options;
//       options.veths.push_back({"veth0", "198.18.0.1/24", "veth1", "", true});
//       runInNetworkNamespace(options, [] { ... the test's body ... });
//     }
//
// Skips the test, with the reason, when not run as root or when the kernel refuses namespaces.
// Call it as the whole of a test body: the body runs only in the child.
#include <functional>
#include <string>
#include <vector>

namespace trelk {
namespace test {

struct NamespaceVeth {
  std::string name;
  std::string address;  // "a.b.c.d/len" or empty
  std::string peer;
  std::string peerAddress;
  bool up = true;  // both ends
};

struct NamespaceHost {
  std::string name;
  std::vector<std::string> addresses;
};

struct NetworkNamespaceOptions {
  std::vector<NamespaceVeth> veths;
  std::vector<NamespaceHost> hosts;
  int timeoutMs = 120000;
};

void runInNetworkNamespace(const NetworkNamespaceOptions& options, const std::function<void()>& body);

// True inside the child that runInNetworkNamespace started.
bool inNetworkNamespace();

// Runs ip(8) with the arguments; true when it succeeded.
bool ip(const std::vector<std::string>& args);

}  // namespace test
}  // namespace trelk
