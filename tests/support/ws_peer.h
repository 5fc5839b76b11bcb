#pragma once
// Runs the Python websocket peer (ws_peer.py, Debian's python3-websockets) as a child process on
// loopback and reads the lines it records. Started and stopped by pid; every wait is bounded.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/file_text.h"
#include "support/run_program.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

extern char** environ;

namespace trelk {
namespace test {

class WsPeer {
 public:
  // `args` follow the script's mode; the state file is added where the mode expects it.
  static std::string script() {
    return testSourcePath("support/ws_peer.py");
  }

  WsPeer(const TempDir& dir, const std::string& name) : state_((dir / (name + ".state")).string()) {}
  ~WsPeer() { stop(); }
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  bool startServer() { return spawn({"server", state_}); }
  // A server that answers nothing and writes each binary message as "message ID HEX MS".
  bool startRecorder() { return spawn({"recorder", state_}); }
  bool startClient(const std::string& url, const std::string& name, int tickMs = -1) {
    std::vector<std::string> args = {"client", url, state_, name};
    if (tickMs >= 0) args.push_back(std::to_string(tickMs));
    return spawn(args);
  }

  bool startFlooder(const std::string& url, size_t count, size_t size) {
    return spawn({"flooder", url, state_, std::to_string(count), std::to_string(size)});
  }

  // A peer on a plain socket that never reads: "sink" reads nothing, "ping" sends `count`
  // pings first and counts the pongs once it reads.
  bool startRawClient(const std::string& url, const std::string& mode, size_t count = 0) {
    return spawn({"rawclient", url, state_, mode, std::to_string(count)});
  }
  bool startRawServer(const std::string& mode, size_t count = 0) {
    return spawn({"rawserver", state_, mode, std::to_string(count)});
  }
  // The number after "pongs ", once written (-1 when not within the wait).
  long pongs(int ms = 30000) {
    long found = -1;
    (void)waitLine([&](const std::string& l) {
      if (l.rfind("pongs ", 0) != 0) return false;
      found = std::stol(l.substr(6));
      return true;
    }, ms);
    return found;
  }

  // The server's port, once it has written it (0 when it did not within the wait).
  int port(int ms = 10000) {
    int found = 0;
    (void)waitLine([&](const std::string& l) { return l.rfind("port ", 0) == 0 && (found = std::stoi(l.substr(5))) > 0; }, ms);
    return found;
  }
  std::string url(int ms = 10000) { return "ws://127.0.0.1:" + std::to_string(port(ms)) + "/"; }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(fileText(state_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& l : lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // True once `n` lines start with `prefix`.
  bool waitFor(const std::string& prefix, size_t n = 1, int ms = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (count(prefix) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

 private:
  template <typename Pred>
  bool waitLine(Pred pred, int ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const std::string& l : lines())
        if (pred(l)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool spawn(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/usr/bin/python3", script()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    closeInheritedDescriptors(actions);
    const bool spawned =
        ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
  }

  const std::string state_;
  pid_t pid_ = -1;
};

}  // namespace test
}  // namespace trelk
