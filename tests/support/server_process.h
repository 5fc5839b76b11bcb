#pragma once
// A server program as a test peer: started and stopped by its pid, its output going to a file.
#include <sys/types.h>

#include <string>
#include <vector>

namespace trelk {
namespace test {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs args[0] (looked up on PATH) with standard input from /dev/null and standard output and
  // error appended to logPath. False when it could not be started.
  bool start(const std::vector<std::string>& args, const std::string& logPath);
  // False once the program has ended (it is reaped then).
  bool running();
  // SIGTERM, up to 5 s for the exit, then SIGKILL.
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace test
}  // namespace trelk
