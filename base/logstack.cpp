#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "base/log.h"

namespace trelk {

namespace {

typedef int (*BacktraceFn)(void**, int);
typedef char** (*BacktraceSymbolsFn)(void* const*, int);
typedef char* (*DemangleFn)(const char*, char*, size_t*, int*);

struct StackFunctions {
  BacktraceFn backtrace = nullptr;
  BacktraceSymbolsFn symbols = nullptr;
  DemangleFn demangle = nullptr;
  bool withLibrary = true;
};

// Looked up once per process by name, so the engine runs where the platform lacks them.
const StackFunctions& stackFunctions() {
  static const StackFunctions fns = [] {
    StackFunctions f;
    f.backtrace = reinterpret_cast<BacktraceFn>(dlsym(RTLD_DEFAULT, "backtrace"));
    f.symbols = reinterpret_cast<BacktraceSymbolsFn>(dlsym(RTLD_DEFAULT, "backtrace_symbols"));
    f.demangle = reinterpret_cast<DemangleFn>(dlsym(RTLD_DEFAULT, "__cxa_demangle"));
    const char* lib = std::getenv("LOGSTACK_LIBNAME");
    f.withLibrary = !lib || std::atoi(lib) != 0;
    return f;
  }();
  return fns;
}

// glibc writes "library(symbol+0xoffset) [0xaddress]"; the symbol is demangled when it can be.
// Lines of any other form are written as they are.
std::string frameLine(const char* raw, const StackFunctions& f) {
  const char* open = std::strchr(raw, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  const char* close = plus ? std::strchr(plus, ')') : nullptr;
  if (!open || !plus || !close || plus == open + 1 || !f.demangle) return raw;
  std::string library(raw, open);
  std::string symbol(open + 1, plus);
  char* end = nullptr;
  unsigned long offset = std::strtoul(plus + 1, &end, 16);
  if (end != close) return raw;
  int status = -1;
  char* demangled = f.demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::ostringstream line;
  line << ((status == 0 && demangled) ? demangled : symbol.c_str()) << " + " << offset;
  std::free(demangled);
  if (f.withLibrary) line << " (" << library << ")";
  return line.str();
}

constexpr int kMaxWalked = 80;
const std::string kRule(73, '=');

}  // namespace

int logStack(int maxFrames, const char* file, int line, const char* title, const char* prefix) {
  const StackFunctions& f = stackFunctions();
  std::ostringstream text;
  text << kRule << '\n';
  const char* pre = prefix ? prefix : "";
  if (!f.backtrace || !f.symbols) {
    text << pre << "Error finding backtrace" << '\n';
  } else {
    void* addresses[kMaxWalked];
    int walked = f.backtrace(addresses, kMaxWalked);
    char** symbols = f.symbols(addresses, walked);
    if (!symbols) {
      text << pre << "Error tracing stack" << '\n';
    } else {
      int limit = maxFrames < 0 ? 999 : maxFrames;
      for (int i = 2, written = 0; i < walked && written < limit; ++i, ++written) {
        text << pre << frameLine(symbols[i], f) << '\n';
      }
      std::free(symbols);
    }
  }
  text << kRule;
  // Written whatever the masks say, while logging runs.
  LogMask* record = LogHandle::recordOf(Log::LOG);
  if (!record) return 0;
  Log entry(file, line, LogMask::FORCD, record);
  entry.getEntry() << (title ? title : "STACK DUMP") << '\n' << text.str();
  return 0;
}

}  // namespace trelk
