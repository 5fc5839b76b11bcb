#include "support/network_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace trelk {
namespace test {

namespace {

const char kChildVariable[] = "TRELK_TEST_NETNS_CHILD";
const char kRanVariable[] = "TRELK_TEST_NETNS_RAN";

// Exit codes of the forked child before it runs the test binary again.
constexpr int kNoNamespaces = 77;
constexpr int kNoBindMount = 78;
constexpr int kNoExec = 79;

std::string inTemp(const TempDir& dir, const char* name) { return (dir / name).string(); }

std::string currentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

std::string ownExecutable() {
  boost::system::error_code ec;
  const boost::filesystem::path p = boost::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

bool setUpInside(const NetworkNamespaceOptions& options) {
  if (!ip({"link", "set", "lo", "up"})) return false;
  for (const NamespaceVeth& v : options.veths) {
    if (!ip({"link", "add", v.name, "type", "veth", "peer", "name", v.peer})) return false;
    if (!v.address.empty() && !ip({"addr", "add", v.address, "dev", v.name})) return false;
    if (!v.peerAddress.empty() && !ip({"addr", "add", v.peerAddress, "dev", v.peer})) return false;
    if (v.up && !(ip({"link", "set", v.name, "up"}) && ip({"link", "set", v.peer, "up"}))) return false;
  }
  return true;
}

}  // namespace

bool inNetworkNamespace() { return std::getenv(kChildVariable) != nullptr; }

bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv) == 0;
}

void runInNetworkNamespace(const NetworkNamespaceOptions& options, const std::function<void()>& body) {
  const std::string test = currentTestName();
  if (const char* child = std::getenv(kChildVariable)) {
    ASSERT_EQ(test, child) << "namespace child runs another test";
    ASSERT_TRUE(setUpInside(options)) << "interfaces of the namespace could not be made";
    body();
    if (const char* ran = std::getenv(kRanVariable)) writeFile(ran, "ran");
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";

  TempDir dir;
  const std::string hosts = inTemp(dir, "hosts");
  const std::string resolv = inTemp(dir, "resolv.conf");
  const std::string nsswitch = inTemp(dir, "nsswitch.conf");
  const std::string ran = inTemp(dir, "ran");
  std::ostringstream hostsText;
  hostsText << "127.0.0.1\tlocalhost\n";
  for (const NamespaceHost& h : options.hosts)
    for (const std::string& a : h.addresses) hostsText << a << "\t" << h.name << "\n";
  writeFile(hosts, hostsText.str());
  writeFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  writeFile(nsswitch, "hosts: files dns\n");
  const bool hasNsswitch = boost::filesystem::exists("/etc/nsswitch.conf");

  const std::string exe = ownExecutable();
  ASSERT_FALSE(exe.empty()) << "cannot find the test binary";
  const std::string filter = "--gtest_filter=" + test;
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  // The parent's gtest settings (output files, shuffling, repeats) are not the child's business.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, "TRELK_TEST_NETNS_", 17) != 0) env.push_back(*e);
  env.push_back(std::string(kChildVariable) + "=" + test);
  env.push_back(std::string(kRanVariable) + "=" + ran);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    // Only system calls from here to the exec: the parent may have had other threads.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(kNoNamespaces);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespaces);
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoBindMount);
    if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoBindMount);
    if (hasNsswitch && ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(kNoBindMount);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(kNoExec);
  }
  int status = 0;
  ASSERT_TRUE(waitForChild(pid, options.timeoutMs, status)) << "the namespace child did not end in time";
  ASSERT_TRUE(WIFEXITED(status)) << "the namespace child was ended by a signal";
  const int code = WEXITSTATUS(status);
  if (code == kNoNamespaces) GTEST_SKIP() << "the kernel refused new network and mount namespaces";
  ASSERT_NE(code, kNoBindMount) << "the hosts file or resolver configuration could not be bind-mounted";
  ASSERT_NE(code, kNoExec) << "the test binary could not be run again";
  EXPECT_EQ(code, 0) << "the body failed inside the namespace (its output is above)";
  EXPECT_TRUE(boost::filesystem::exists(ran)) << "the body did not run to its end inside the namespace";
}

}  // namespace test
}  // namespace trelk
