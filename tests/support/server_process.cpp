#include "support/server_process.h"

#include <signal.h>
#include <sys/wait.h>

#include "support/run_program.h"
#include "support/thread_registry.h"  // waitUntil

namespace trelk {
namespace test {

bool ServerProcess::start(const std::vector<std::string>& args, const std::string& logPath) {
  stop();
  pid_ = startProgram(args, logPath);
  return pid_ > 0;
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (!waitUntil([this] { return !running(); }, 5000)) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

}  // namespace test
}  // namespace trelk
