#pragma once
// Runs a program found on PATH with the given arguments, no shell between, and waits for it at
// most `timeoutMs` (then it is killed). Also: programs started in the background with their output
// in a file, and line-wise talk over descriptors with a deadline.
#include <spawn.h>

#include <string>
#include <utility>
#include <vector>

namespace trelk {
namespace test {

// Adds to `actions` the closing of every descriptor above 2 but those in `kept`: a child then
// holds none of the test's sockets or pipes, marked close-on-exec or not. Add it last, after the
// actions that set up the child's own descriptors.
void closeInheritedDescriptors(posix_spawn_file_actions_t& actions,
                               const std::vector<int>& kept = {});

// The program's exit status; -1 when it could not be started, did not end in time or was ended
// by a signal.
int runProgram(const std::vector<std::string>& argv, int timeoutMs = 10000);

// The same with `input` written to the program's standard input and its standard output
// collected in `output` (standard error stays the test's).
int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               int timeoutMs = 10000);

// Waits at most `timeoutMs` for the child `pid`; kills and reaps it after that. The raw wait
// status in `status`; false on time-out.
bool waitForChild(int pid, int timeoutMs, int& status);

// Starts the program found on PATH in the background: standard input from /dev/null, output and
// errors appended to `outputPath`, and each (from, to) of `descriptors` duplicated from `from` of
// ours to `to` of the child's. The pid, or -1 when it could not be started.
int startProgram(const std::vector<std::string>& argv, const std::string& outputPath,
                 const std::vector<std::pair<int, int>>& descriptors = {});

// The next line (without its newline) read from `fd`, with `buffer` holding what was read beyond
// it; false when none came within `timeoutMs` or the descriptor ended.
bool readLine(int fd, std::string& buffer, std::string& line, int timeoutMs);
// The line and a newline written whole to `fd`; false when it could not be.
bool writeLine(int fd, const std::string& line);

}  // namespace test
}  // namespace trelk
