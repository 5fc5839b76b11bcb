// The example's peers alone: the device and its basestation that trelk_example talks to, for a
// program of your own (the README's example) to run against. Prepares HOME (configuration and
// the example CA), starts the peers, then runs COMMAND and ends with its exit status, or, without
// one, serves until Ctrl-C. Run it through examples/run-in-namespace.sh, which runs COMMAND in the
// same namespaces.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "example_peers.h"
#include "support/configuration_access.h"

namespace fs = boost::filesystem;

namespace {

const char kUsage[] =
    "usage: trelk_example_peers HOME [-- COMMAND [ARGUMENTS...]]\n"
    "\n"
    "Starts the example's device (dev1.example.test: get_name.json, add.json) and its basestation\n"
    "on 198.18.0.1, after writing HOME/trelk_config.ini and the example CA into HOME, the user "
    "data\n"
    "directory the engine is then started in. Runs COMMAND and exits with its status; without one\n"
    "it serves until interrupted. Run it through examples/run-in-namespace.sh.\n";

constexpr int kExitUsage = 64;

// Runs the command as a child and waits for it; its exit status, or 128 + the signal.
int runCommand(const std::vector<char*>& command) {
  const pid_t child = fork();
  if (child < 0) {
    std::cerr << "trelk_example_peers: fork: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (child == 0) {
    execvp(command[0], command.data());
    std::cerr << "trelk_example_peers: cannot run " << command[0] << ": " << std::strerror(errno)
              << "\n";
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    (argc < 2 ? std::cerr : std::cout) << kUsage;
    return argc < 2 ? kExitUsage : 0;
  }
  const fs::path home = fs::absolute(argv[1]);
  std::vector<char*> command;
  if (argc > 2) {
    if (std::string(argv[2]) != "--" || argc == 3) {
      std::cerr << kUsage;
      return kExitUsage;
    }
    for (int i = 3; i < argc; ++i) command.push_back(argv[i]);
    command.push_back(nullptr);
  }
  boost::system::error_code ec;
  if (fs::exists(home, ec) && !fs::is_directory(home, ec)) {
    std::cerr << "trelk_example_peers: " << home.string() << " is a file, not a folder\n";
    return kExitUsage;
  }
  // Blocked before any thread starts, so that every thread leaves them to sigwait.
  const sigset_t set = trelk::example::stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The peers run on the engine's code with its default settings: no configuration file is read.
  trelk::test::ConfigurationAccess::markLocated();
  trelk::example::ExamplePeers peers{trelk::example::PeerOptions()};
  std::string error;
  if (!peers.prepareHome(home, "", error) || !peers.start(error)) {
    std::cerr << "trelk_example_peers: FAILED: " << error << "\n";
    return 1;
  }
  std::cerr << "peers: device " << trelk::example::kDevice << ", basestation "
            << trelk::example::kNamespaceAddress << ":" << peers.basestationPort() << " UDP; home "
            << home.string() << " prepared" << std::endl;
  int result = 0;
  if (command.empty()) {
    std::cerr << "peers: serving until Ctrl-C" << std::endl;
    (void)trelk::example::waitForStopSignal();
  } else {
    // The child gets the signals back.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    signal(SIGINT, SIG_IGN);
    result = runCommand(command);
  }
  peers.stop();
  return result;
}
