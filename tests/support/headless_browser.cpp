#include "support/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "support/run_program.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"

namespace trelk {
namespace test {

namespace {

const char* const kBrowser = "/usr/bin/chromium";

// The options of every run: a fresh profile, none of Chromium's own requests to the outside world.
std::vector<std::string> baseArgs(const TempDir& profile) {
  std::vector<std::string> args = {kBrowser, "--headless", "--disable-gpu", "--no-first-run",
                                   "--no-default-browser-check", "--disable-extensions",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--disable-quic", "--user-data-dir=" + profile.str()};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

// Starts the browser in a process group of its own (a kill of the group ends its helpers too),
// its standard output into `outPath`. With `pipes`, the DevTools pipe: the browser reads fd 3 (from
// pipes[0]) and writes fd 4 (to pipes[1]). The pid, or -1.
pid_t startBrowser(const std::vector<std::string>& args, const std::string& outPath, const int* pipes = nullptr) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int null = open("/dev/null", O_RDWR);
  if (out >= 0) dup2(out, 1);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 2);
  }
  if (pipes != nullptr) {
    // Moved above 4 first, so that neither dup2 below overwrites the other's source.
    const int in = fcntl(pipes[0], F_DUPFD, 10);
    const int toParent = fcntl(pipes[1], F_DUPFD, 10);
    dup2(in, 3);
    dup2(toParent, 4);
  }
  execv(kBrowser, argv.data());
  _exit(127);
}

// Waits for the browser until `deadline`; past it, kills its group. True when it exited with 0.
bool endBrowser(pid_t pid, std::chrono::steady_clock::time_point deadline) {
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

// Runs the browser with `extra` and `url` on its virtual clock, its standard output into
// `outPath`. True when it exited with 0 in time.
bool runBrowser(const std::vector<std::string>& extra, const std::string& url, const std::string& outPath,
                int timeoutMs) {
  TempDir profile;
  std::vector<std::string> args = baseArgs(profile);
  args.push_back("--virtual-time-budget=5000");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const pid_t pid = startBrowser(args, outPath);
  if (pid < 0) return false;
  return endBrowser(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

// The browser's DevTools protocol over its pipe: NUL-ended JSON messages each way.
class DevTools {
 public:
  DevTools(int toBrowser, int fromBrowser, std::chrono::steady_clock::time_point deadline)
      : to_(toBrowser), from_(fromBrowser), deadline_(deadline) {}

  // Sends `method` (to the page's session when `session` is set) and waits for its answer; the
  // answer's "result", null when none came by the deadline or it is an error.
  Json::Value call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue),
                   const std::string& session = "") {
    Json::Value message;
    const int id = ++lastId_;
    message["id"] = id;
    message["method"] = method;
    message["params"] = params;
    if (!session.empty()) message["sessionId"] = session;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, message);
    text.push_back('\0');
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(to_, text.data() + sent, text.size() - sent);
      if (n <= 0) return Json::Value();
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      Json::Value answer;
      if (!next(answer)) return Json::Value();
      if (answer.isMember("id") && answer["id"].asInt() == id) {
        return answer.isMember("error") ? Json::Value() : answer["result"];
      }
    }
  }

 private:
  // The next message from the browser (answers and events alike); false past the deadline.
  bool next(Json::Value& message) {
    for (;;) {
      const size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        const std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (reader->parse(text.data(), text.data() + text.size(), &message, nullptr)) return true;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  const int to_;
  const int from_;
  const std::chrono::steady_clock::time_point deadline_;
  int lastId_ = 0;
  std::string buffer_;
};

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

bool HeadlessBrowser::waitForDom(const std::string& url, const std::function<bool(const std::string&)>& done,
                                 std::string& dom, int timeoutMs) {
  dom.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int toBrowser[2];
  int fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) return false;
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    ::close(toBrowser[0]);
    ::close(toBrowser[1]);
    return false;
  }
  TempDir profile;
  std::vector<std::string> args = baseArgs(profile);
  args.push_back("--remote-debugging-pipe");
  args.push_back(url);
  const int pipes[2] = {toBrowser[0], fromBrowser[1]};
  const pid_t pid = startBrowser(args, (profile / "out.txt").string(), pipes);
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  bool held = false;
  if (pid >= 0) {
    DevTools tools(toBrowser[1], fromBrowser[0], deadline);
    std::string session;
    // The page the browser opened with the URL, once it is there, and a session on it.
    while (session.empty() && std::chrono::steady_clock::now() < deadline) {
      const Json::Value targets = tools.call("Target.getTargets");
      if (targets.isNull()) break;
      for (const Json::Value& target : targets["targetInfos"]) {
        if (target["type"].asString() != "page") continue;
        Json::Value params;
        params["targetId"] = target["targetId"];
        params["flatten"] = true;
        session = tools.call("Target.attachToTarget", params)["sessionId"].asString();
        break;
      }
      if (session.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Json::Value evaluate;
    evaluate["expression"] = "document.documentElement ? document.documentElement.outerHTML : ''";
    evaluate["returnByValue"] = true;
    while (!session.empty() && std::chrono::steady_clock::now() < deadline) {
      const Json::Value result = tools.call("Runtime.evaluate", evaluate, session);
      // Between two documents the page has no context to evaluate in: asked again.
      if (result.isMember("result") && result["result"]["value"].isString()) {
        dom = result["result"]["value"].asString();
        if (done(dom)) {
          held = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)tools.call("Browser.close");
  }
  ::close(toBrowser[1]);
  ::close(fromBrowser[0]);
  if (pid >= 0) (void)endBrowser(pid, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  return held;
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
