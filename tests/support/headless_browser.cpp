#include "support/headless_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/run_program.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace trelk {
namespace test {

namespace {

const char* const kBrowser = "/usr/bin/chromium";

// Runs the browser with `extra` and `url`, its standard output into `outPath`, in a process
// group of its own so that a time-out ends its helpers too. True when it exited with 0 in time.
bool runBrowser(const std::vector<std::string>& extra, const std::string& url, const std::string& outPath,
                int timeoutMs) {
  TempDir profile;
  std::vector<std::string> args = {kBrowser, "--headless", "--disable-gpu", "--no-first-run",
                                   "--no-default-browser-check", "--disable-extensions",
                                   // Chromium's own requests to the outside world would hold the
                                   // virtual clock: a page then never ends.
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--disable-quic",
                                   "--user-data-dir=" + profile.str(), "--virtual-time-budget=5000"};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (out >= 0) dup2(out, 1);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 2);
    }
    execv(kBrowser, argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Helpers the browser left behind go with its group.
  kill(-pid, SIGKILL);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool HeadlessBrowser::available() { return access(kBrowser, X_OK) == 0; }

bool HeadlessBrowser::dumpDom(const std::string& url, std::string& dom, int timeoutMs) {
  TempDir dir;
  const std::string out = (dir / "dom.html").string();
  if (!runBrowser({"--dump-dom"}, url, out, timeoutMs)) return false;
  std::ifstream in(out, std::ios::binary);
  dom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !dom.empty();
}

bool HeadlessBrowser::screenshot(const std::string& url, const std::string& pngPath, int timeoutMs) {
  TempDir dir;
  if (!runBrowser({"--screenshot=" + pngPath, "--window-size=800,600"}, url, (dir / "out.txt").string(), timeoutMs)) {
    return false;
  }
  boost::system::error_code ec;
  return boost::filesystem::file_size(pngPath, ec) > 0 && !ec;
}

bool HeadlessBrowser::pngHasContent(const std::string& pngPath) {
  const std::string script = test::testSourcePath("support/png_colours.py");
  return runProgram({"python3", script, pngPath}, 30000) == 0;
}

}  // namespace test
}  // namespace trelk
