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

#include "support/file_text.h"
#include "support/run_program.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "util/base64.h"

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
      if (answer.isMember("method")) events_.push_back(answer);
    }
  }

  // Waits for the event `method`, also one that came while a call waited; the events before it
  // are dropped. False past the deadline.
  bool waitEvent(const std::string& method) {
    for (;;) {
      while (!events_.empty()) {
        const bool found = events_.front()["method"].asString() == method;
        events_.erase(events_.begin());
        if (found) return true;
      }
      Json::Value message;
      if (!next(message)) return false;
      if (message.isMember("method")) events_.push_back(message);
    }
  }
  void dropEvents() { events_.clear(); }
  void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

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
  std::chrono::steady_clock::time_point deadline_;
  int lastId_ = 0;
  std::string buffer_;
  std::vector<Json::Value> events_;
};

// A browser on its DevTools pipe with a session on its first page, closed and ended with the
// object.
class PipedBrowser {
 public:
  PipedBrowser(const std::vector<std::string>& extra, const std::string& url,
               std::chrono::steady_clock::time_point deadline)
      : deadline_(deadline) {
    int toBrowser[2];
    int fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0) return;
    if (::pipe2(fromBrowser, O_CLOEXEC) != 0) {
      ::close(toBrowser[0]);
      ::close(toBrowser[1]);
      return;
    }
    std::vector<std::string> args = baseArgs(profile_);
    args.push_back("--remote-debugging-pipe");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const int pipes[2] = {toBrowser[0], fromBrowser[1]};
    pid_ = startBrowser(args, (profile_ / "out.txt").string(), pipes);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    to_ = toBrowser[1];
    from_ = fromBrowser[0];
    if (pid_ < 0) return;
    tools_ = std::make_unique<DevTools>(to_, from_, deadline_);
    // The page the browser opened with the URL, once it is there, and a session on it.
    while (session_.empty() && std::chrono::steady_clock::now() < deadline_) {
      const Json::Value targets = tools_->call("Target.getTargets");
      if (targets.isNull()) break;
      for (const Json::Value& target : targets["targetInfos"]) {
        if (target["type"].asString() != "page") continue;
        Json::Value params;
        params["targetId"] = target["targetId"];
        params["flatten"] = true;
        session_ = tools_->call("Target.attachToTarget", params)["sessionId"].asString();
        break;
      }
      if (session_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~PipedBrowser() {
    // A few seconds to close, whatever time the last call left.
    limit(5000);
    if (tools_) (void)tools_->call("Browser.close");
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ >= 0) (void)endBrowser(pid_, deadline_);
  }
  PipedBrowser(const PipedBrowser&) = delete;
  PipedBrowser& operator=(const PipedBrowser&) = delete;

  bool attached() const { return !session_.empty(); }
  // A call to the page's session.
  Json::Value call(const std::string& method, const Json::Value& params = Json::Value(Json::objectValue)) {
    return tools_->call(method, params, session_);
  }
  DevTools& tools() { return *tools_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // A new time limit for what follows, from now on.
  void limit(int timeoutMs) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (tools_) tools_->setDeadline(deadline_);
  }

  // The page's DOM as document.documentElement.outerHTML; false while the page has no context
  // to evaluate in (between two documents).
  bool outerHtml(std::string& dom) {
    Json::Value evaluate;
    evaluate["expression"] = "document.documentElement ? document.documentElement.outerHTML : ''";
    evaluate["returnByValue"] = true;
    const Json::Value result = call("Runtime.evaluate", evaluate);
    if (!result.isMember("result") || !result["result"]["value"].isString()) return false;
    dom = result["result"]["value"].asString();
    return true;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
  TempDir profile_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::unique_ptr<DevTools> tools_;
  std::string session_;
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
  PipedBrowser browser({}, url, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
  while (browser.attached() && std::chrono::steady_clock::now() < browser.deadline()) {
    if (browser.outerHtml(dom) && done(dom)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct HeadlessBrowser::Session::Impl {
  explicit Impl(int timeoutMs)
      : timeoutMs(timeoutMs),
        browser({"--window-size=800,600"}, "about:blank",
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  const int timeoutMs;
  PipedBrowser browser;
  bool pageEvents = false;
};

HeadlessBrowser::Session::Session(int timeoutMs) : impl_(std::make_unique<Impl>(timeoutMs)) {}
HeadlessBrowser::Session::~Session() = default;

bool HeadlessBrowser::Session::started() const { return impl_->browser.attached(); }

bool HeadlessBrowser::Session::dumpDom(const std::string& url, std::string& dom) {
  dom.clear();
  PipedBrowser& browser = impl_->browser;
  if (!browser.attached()) return false;
  browser.limit(impl_->timeoutMs);
  if (!impl_->pageEvents) {
    if (browser.call("Page.enable").isNull()) return false;
    impl_->pageEvents = true;
  }
  // The clock the last page's budget left paused runs again, or the next page never loads.
  Json::Value advance;
  advance["policy"] = "advance";
  if (browser.call("Emulation.setVirtualTimePolicy", advance).isNull()) return false;
  browser.tools().dropEvents();
  Json::Value navigate;
  navigate["url"] = url;
  const Json::Value navigated = browser.call("Page.navigate", navigate);
  if (navigated.isNull() || navigated.isMember("errorText")) return false;
  if (!browser.tools().waitEvent("Page.loadEventFired")) return false;
  // Then as --virtual-time-budget: the page's clock runs only while no fetch is pending, until
  // 5 s of it have passed.
  Json::Value policy;
  policy["policy"] = "pauseIfNetworkFetchesPending";
  policy["budget"] = 5000;
  if (browser.call("Emulation.setVirtualTimePolicy", policy).isNull()) return false;
  if (!browser.tools().waitEvent("Emulation.virtualTimeBudgetExpired")) return false;
  // A page its script sent on may be between two documents: read again until one is there.
  while (std::chrono::steady_clock::now() < browser.deadline()) {
    if (browser.outerHtml(dom) && !dom.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool HeadlessBrowser::Session::screenshot(const std::string& pngPath) {
  PipedBrowser& browser = impl_->browser;
  if (!browser.attached()) return false;
  browser.limit(impl_->timeoutMs);
  Json::Value params;
  params["format"] = "png";
  const Json::Value shot = browser.call("Page.captureScreenshot", params);
  if (!shot["data"].isString()) return false;
  const std::string png = base64_decode(shot["data"].asString());
  if (png.empty()) return false;
  writeFile(pngPath, png);
  return true;
}

bool HeadlessBrowser::screenshot(const std::string& url, const std::string& pngPath, int timeoutMs) {
  TempDir dir;
  if (!runBrowser({"--screenshot=" + pngPath, "--window-size=800,600"}, url, (dir / "out.txt").string(), timeoutMs)) {
    return false;
  }
  boost::system::error_code ec;
  return boost::filesystem::file_size(pngPath, ec) > 0 && !ec;
}

bool HeadlessBrowser::pngHasContent(const std::string& pngPath) { return pngsHaveContent({pngPath}); }

bool HeadlessBrowser::pngsHaveContent(const std::vector<std::string>& pngPaths) {
  if (pngPaths.empty()) return false;
  std::vector<std::string> args = {"python3", test::testSourcePath("support/png_colours.py")};
  args.insert(args.end(), pngPaths.begin(), pngPaths.end());
  return runProgram(args, 30000) == 0;
}

}  // namespace test
}  // namespace trelk
