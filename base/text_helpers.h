#pragma once
// Case conversion and path helpers shared by the log, the configuration and the URL code.
#include <string>

namespace trelk {

// Copies with every byte mapped through the POSIX locale's toupper/tolower: only a-z/A-Z change.
std::string to_uppercase(const std::string& text);
std::string to_lowercase(const std::string& text);

// The part of `path` after its last '/' or '\'; points into `path`, never a copy.
const char* nameOnly(const char* path);

// Threads carry no operating-system name; kept as the one place a name would be given.
void setThreadName(const std::string& name, const char* file, int line);

}  // namespace trelk
