#pragma once
// Runs a program found on PATH with the given arguments, no shell between, and waits for it at
// most `timeoutMs` (then it is killed).
#include <string>
#include <vector>

namespace trelk {
namespace test {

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

}  // namespace test
}  // namespace trelk
