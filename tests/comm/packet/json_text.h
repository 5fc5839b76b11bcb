#pragma once
// JSON forms checked by an independent reader: the text JsonCpp writes is parsed by python3's
// json module and written back with sorted keys, so a test compares types as well as values
// ("25" is not 25, "true" is not true).
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include <json/writer.h>

extern char** environ;

namespace trelk {
namespace test {

// One python3 for the whole process, started at its first use: a line of JSON in, the same value
// with sorted keys out. Starting one per value cost more than the tests it served.
class PythonJson {
 public:
  static PythonJson& instance() {
    static PythonJson* const one = new PythonJson();  // kept: the child ends with the process
    return *one;
  }

  std::string normalised(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reader_) return "<python3 failed>";
    const std::string out = line + "\n";
    for (size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(socket_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return "<python3 failed>";
      sent += static_cast<size_t>(n);
    }
    std::string text;
    for (int c; (c = std::fgetc(reader_)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
    return text.empty() ? "<python3 failed>" : text;
  }

 private:
  PythonJson() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the child's standard input and output open across the exec.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    static const char* const script =
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    print(json.dumps(json.loads(line), sort_keys=True), flush=True)\n";
    const char* argv[] = {"python3", "-c", script, nullptr};
    pid_t pid = 0;
    const bool started =
        posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (!started) {
      ::close(ends[0]);
      return;
    }
    socket_ = ends[0];
    const int readEnd = ::fcntl(socket_, F_DUPFD_CLOEXEC, 0);
    reader_ = readEnd < 0 ? nullptr : ::fdopen(readEnd, "r");
  }

  std::mutex mutex_;
  int socket_ = -1;
  FILE* reader_ = nullptr;
};

// json.dumps(json.loads(text), sort_keys=True), or "<python3 failed>".
inline std::string pythonJson(const Json::Value& value) {
  Json::StreamWriterBuilder oneLine;
  oneLine["indentation"] = "";
  return PythonJson::instance().normalised(Json::writeString(oneLine, value));
}

}  // namespace test
}  // namespace trelk
