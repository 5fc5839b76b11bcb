// Example: runs the engine's client start-up in a user data directory (the first argument, else a
// fresh temporary directory), then lists the directory's files and prints the tail of its log.
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/environment_common.h"
#include "base/log.h"
#include "util/trelk_application.h"

namespace fs = boost::filesystem;

namespace {

void listFiles(const fs::path& dir) {
  std::cout << "Files in " << dir.string() << ":\n";
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (fs::is_regular_file(it->status())) {
      std::cout << "  " << fs::relative(it->path(), dir).string() << " (" << fs::file_size(it->path()) << " bytes)\n";
    }
  }
}

void printTail(const fs::path& file, size_t lines) {
  std::ifstream in(file.string());
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(line);
    if (tail.size() > lines) tail.pop_front();
  }
  std::cout << "Last " << tail.size() << " lines of " << file.string() << ":\n";
  for (const std::string& l : tail) std::cout << "  " << l << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path home = argc > 1 ? fs::absolute(argv[1]) : fs::temp_directory_path() / fs::unique_path("trelk-%%%%-%%%%");
  trelk::Environment::accessInstance(false)->setTrelkUserDataDir(home.string());

  trelk::LogHandle::start();
  trelk::TrelkApplication app;
  if (!app.initClient(nullptr, "trelk-api-log", false, "")) {
    std::cerr << "client start-up failed in " << home.string() << "\n";
    return 1;
  }
  TLOG_WARN << "client started in " << home.string();
  TLOG_M(CONFIG, trelk::LogMask::INFO) << "log setting: " << trelk::Configuration::instance->logSetting(false);
  TLOG_ERROR << "an example error entry";

  // Stopping writes out what is queued and closes the log file.
  trelk::LogHandle::stop();
  listFiles(home);
  printTail(home / "logs" / "trelk-api-log.txt", 10);
  return 0;
}
