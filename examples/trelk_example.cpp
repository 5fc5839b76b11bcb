// The engine's main job, as a user of the client API sees it, against a device and its
// basestation played on this machine: start-up, a session, two device calls by URL, a stream
// through the connection they made, the web UI's device pages, shut-down.
//
// Run it through examples/run-in-namespace.sh (scripts/run-example.sh does), which gives it a
// network of its own: the names dev1.example.test and stun.example.test stand for 198.18.0.1,
// an address of that namespace's loopback interface, and nothing sent leaves it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>
#include <openssl/evp.h>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>

#include "app/client/api/trelk_client_facade.h"
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/packet/header.h"
#include "comm/streaming/framing_stream_manager_c.h"
#include "comm/streaming/streaming_interface.h"
#include "crypto/certificate.h"
#include "example_peers.h"
#include "support/peers/facade_access.h"
#include "support/peers/stream_echo.h"
#include "support/stream_config.h"
#include "util/loopback_http_server.h"
#include "util/trelk_events.h"

namespace fs = boost::filesystem;
using trelk::TrelkClientFacade;

namespace {

using trelk::example::kDataCode;
using trelk::example::kDevice;
using trelk::example::kDeviceName;
using trelk::example::kNamespaceAddress;
const char kUser[] = "guest2";
// The first stream a connection's manager opens gets this tag: the device waits on it.
constexpr uint16_t kStreamTag = trelk::FramingStreamManagerC::kFirstTag + 1;
// The stream's time-out follows its size: a minute, and a second more per MiB each way.
constexpr int kStreamTimeoutS = 60;
int streamTimeoutS(size_t megabytes) { return kStreamTimeoutS + static_cast<int>(megabytes); }
constexpr size_t kLogTailLines = 20;
// The calls' traces, and what ends them: back to the configured info level, without thread traces.
const char kCallTraces[] = "default.trace";
const char* const kCallTracesEnd[] = {"default.debug", "default.thrd"};

struct Options {
  fs::path home;
  // No DIR given: the run made a temporary folder.
  bool temporaryHome = false;
  size_t megabytes = 8;
  bool basestation = true;
  bool device = true;
  std::string function = "add.json";
  // --serve PORT: after the main job the session's web UI on 127.0.0.1:PORT until Ctrl-C.
  int servePort = -1;
  // The connect asks the server by this name; empty: the example's own.
  std::string stunServer;
  std::string stunServerName;
};

const char kUsage[] =
    "usage: trelk_example [--megabytes N] [--serve PORT] [--no-basestation] [--no-device]\n"
    "                     [--function NAME] [--stun-server ADDRESS] [DIR]\n"
    "\n"
    "Runs the engine's main job against a device and its basestation played on this machine:\n"
    "start-up in DIR (else a new temporary folder), a session as guest2, the device's functions\n"
    "get_name.json and NAME (default add.json) by URL, a stream of N MiB (default 8) each way\n"
    "through the connection they made, the web UI's device pages (saved in DIR/example-pages),\n"
    "shut-down. Run it through examples/run-in-namespace.sh: it expects the names\n"
    "dev1.example.test and stun.example.test to stand for 198.18.0.1.\n"
    "\n"
    "  --megabytes N      the stream's size each way, 1 to 4096 (its time-out: 60 s + 1 s per "
    "MiB)\n"
    "  --serve PORT       after the main job, serve the session's web UI on 127.0.0.1:PORT until\n"
    "                     Ctrl-C (0: a free port); prints the address to open\n"
    "  --no-basestation   start no basestation (the connect fails)\n"
    "  --no-device        start no device behind the basestation (the connect fails)\n"
    "  --function NAME    the second function called, with a=2&b=40\n"
    "  --stun-server A    the STUN server's address in the configuration, asked by the connect\n";

// Exit statuses besides the client API's own.
constexpr int kExitUsage = 64;

bool parseOptions(int argc, char** argv, Options& o, int& exitCode) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      exitCode = 0;
      return false;
    } else if (a == "--megabytes" && value(v)) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n == 0 || n > 4096) {
        std::cerr << "--megabytes takes a number from 1 to 4096\n";
        exitCode = kExitUsage;
        return false;
      }
      o.megabytes = n;
    } else if (a == "--serve" && value(v)) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n > 65535) {
        std::cerr << "--serve takes a port from 0 to 65535\n";
        exitCode = kExitUsage;
        return false;
      }
      o.servePort = static_cast<int>(n);
    } else if (a == "--no-basestation") {
      o.basestation = false;
    } else if (a == "--no-device") {
      o.device = false;
    } else if (a == "--function" && value(v)) {
      o.function = v;
    } else if (a == "--stun-server" && value(v)) {
      o.stunServer = v;
      o.stunServerName = v;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      exitCode = kExitUsage;
      return false;
    } else if (o.home.empty()) {
      o.home = fs::absolute(a);
    } else {
      std::cerr << "only one folder may be given\n" << kUsage;
      exitCode = kExitUsage;
      return false;
    }
  }
  boost::system::error_code ec;
  if (o.home.empty()) {
    o.home = fs::temp_directory_path() / fs::unique_path("trelk-example-%%%%-%%%%");
    o.temporaryHome = true;
  } else if (fs::exists(o.home, ec) && !fs::is_directory(o.home, ec)) {
    std::cerr << o.home.string() << " is a file: DIR must be a folder (made when missing)\n";
    exitCode = kExitUsage;
    return false;
  }
  return true;
}

// One line per step, led by the time since the start.
class Steps {
 public:
  Steps() : start_(std::chrono::steady_clock::now()) {}
  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  std::string stamp() const {
    std::ostringstream s;
    s << "[" << std::fixed << std::setprecision(2) << std::setw(6) << elapsed() << " s] ";
    return s.str();
  }
  void line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    endProgressLocked();
    std::cout << stamp() << text << std::endl;
  }
  // A line rewritten in place on a terminal.
  void progress(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << "\r" << stamp() << text << std::flush;
    open_ = true;
  }
  void endProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    endProgressLocked();
  }

 private:
  void endProgressLocked() {
    if (open_) std::cout << "\n";
    open_ = false;
  }
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  bool open_ = false;
};

Steps steps;
fs::path logFile;

void printLogTail() {
  std::ifstream in(logFile.string());
  std::deque<std::string> tail;
  for (std::string line; std::getline(in, line);) {
    tail.push_back(line);
    if (tail.size() > kLogTailLines) tail.pop_front();
  }
  std::cout << "Last " << tail.size() << " lines of " << logFile.string() << ":\n";
  for (const std::string& l : tail) std::cout << "  " << l << "\n";
}

// The client API's status by name; the example's own failures (not an API status) are 1.
std::string statusName(int status) {
  switch (status) {
    case trelk::TRELK_OK:
      return "TRELK_OK";
    case trelk::TRELK_FAILED:
      return "TRELK_FAILED";
    case trelk::TRELK_STARTUP_FAILED:
      return "TRELK_STARTUP_FAILED";
    case trelk::TRELK_NOT_INITIALIZED:
      return "TRELK_NOT_INITIALIZED";
    case trelk::TRELK_INVALID_HANDLE:
      return "TRELK_INVALID_HANDLE";
    case trelk::TRELK_DATA_DIR_ERROR:
      return "TRELK_DATA_DIR_ERROR";
    case trelk::TRELK_FAILED_WITH_JSON_MESSAGE:
      return "TRELK_FAILED_WITH_JSON_MESSAGE";
    default:
      return "status " + std::to_string(status);
  }
}

// Ends the run: the step, the status by name and, where there is one, the event code and its name.
int fail(const std::string& step, int status, int event = 0, const std::string& detail = std::string()) {
  std::ostringstream s;
  s << "FAILED: " << step << ": " << statusName(status) << " (" << status << ")";
  if (event != 0) s << ", event " << trelk::Event::name(event) << " (" << event << ")";
  if (!detail.empty()) s << ": " << detail;
  steps.line(s.str());
  return status != 0 ? status : 1;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The event code inside the client API's JSON error text; 0 when there is none.
int eventOf(const std::string& json) {
  const std::string key = "\"event\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return 0;
  size_t p = json.find(':', at + key.size());
  if (p == std::string::npos) return 0;
  ++p;
  while (p < json.size() && (json[p] == ' ' || json[p] == '"')) ++p;
  return std::atoi(json.c_str() + p);
}

// The JSON text on one line, for the step's line; the text itself when it does not parse.
std::string oneLine(const std::string& json) {
  Json::CharReaderBuilder reader;
  Json::Value value;
  std::string errors;
  std::istringstream in(json);
  if (!Json::parseFromStream(reader, in, &value, &errors)) return json;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::vector<uint8_t> digest() {
    std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    d.resize(n);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The stream: megabytes each way, the device writing back what it reads.
struct StreamResult {
  bool ok = false;
  std::string failure;
  double upMBps = 0;
  double downMBps = 0;
  bool hashesMatch = false;
};

StreamResult runStream(const std::shared_ptr<trelk::Framing>& framing, size_t bytes, int timeoutS,
                       bool onTerminal) {
  StreamResult r;
  std::shared_ptr<trelk::FramingStreamConfig> config = trelk::test::defaultStreamConfig();
  std::shared_ptr<trelk::StreamingInterface> stream =
      framing->getStreamManager()->open(framing, config, kStreamTimeoutS * 1000);
  if (!stream) {
    r.failure = "the stream could not be opened";
    return r;
  }
  std::vector<uint8_t> data(bytes);
  uint32_t x = 2463534242u;
  for (uint8_t& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  Sha256 sentHash;
  sentHash.update(data.data(), data.size());

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    size_t sent = 0;
    size_t received = 0;
    bool writeDone = false;
    bool readDone = false;
    std::string error;
    double upSeconds = 0;
    double downSeconds = 0;
    Sha256 receivedHash;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
  };
  auto shared = std::make_shared<Shared>();
  const auto begun = std::chrono::steady_clock::now();
  auto seconds = [begun] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(); };

  std::function<void()> readNext;
  readNext = [&, shared] {
    stream->asyncReadSome(shared->buffer.data(), shared->buffer.size(),
                          [&, shared](const boost::system::error_code& e, size_t n) {
                            std::lock_guard<std::mutex> lock(shared->mutex);
                            shared->receivedHash.update(shared->buffer.data(), n);
                            shared->received += n;
                            if (e || shared->received >= bytes) {
                              if (e && shared->received < bytes) shared->error = "read: " + e.message();
                              shared->readDone = true;
                              shared->downSeconds = seconds();
                            }
                            shared->changed.notify_all();
                            if (!shared->readDone) readNext();
                          });
  };
  readNext();
  // Written piece by piece, so that the progress shows what has gone out.
  std::function<void(size_t)> writeNext;
  writeNext = [&, shared](size_t offset) {
    stream->asyncWriteSome(data.data() + offset, data.size() - offset,
                           [&, shared](const boost::system::error_code& e, size_t n) {
                             std::lock_guard<std::mutex> lock(shared->mutex);
                             shared->sent += n;
                             if (e) shared->error = "write: " + e.message();
                             if (e || shared->sent >= bytes) {
                               shared->writeDone = true;
                               shared->upSeconds = seconds();
                             }
                             shared->changed.notify_all();
                             if (!shared->writeDone) writeNext(shared->sent);
                           });
  };
  writeNext(0);

  // Progress by received tenths: rewritten in place on a terminal, else a line per 10 % mark.
  const double mib = 1024.0 * 1024.0;
  int mark = 0;
  std::unique_lock<std::mutex> lock(shared->mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
  while (!(shared->writeDone && shared->readDone) && shared->error.empty()) {
    if (shared->changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    const int now = static_cast<int>(shared->received * 10 / bytes);
    while (mark < now) {
      ++mark;
      std::ostringstream s;
      s << "stream: " << mark * 10 << " %, " << std::fixed << std::setprecision(1)
        << shared->sent / mib << " MiB sent, " << shared->received / mib
        << " MiB received";
      lock.unlock();
      if (onTerminal) {
        steps.progress(s.str());
      } else {
        steps.line(s.str());
      }
      lock.lock();
    }
  }
  const bool finished = shared->writeDone && shared->readDone;
  const std::string error = shared->error;
  const size_t received = shared->received;
  lock.unlock();
  steps.endProgress();
  // Ends the device's echo too; any waiting handler completes aborted.
  stream->forceClose();
  if (!finished || !error.empty() || received != bytes) {
    r.failure = !error.empty()
                    ? error
                    : "the stream did not finish within " + std::to_string(timeoutS) + " s";
    return r;
  }
  r.ok = true;
  r.upMBps = bytes / 1e6 / shared->upSeconds;
  r.downMBps = bytes / 1e6 / shared->downSeconds;
  r.hashesMatch = hex(sentHash.digest()) == hex(shared->receivedHash.digest());
  return r;
}

// What the run made, taken down in this order whatever step it ended at: the session, the peers,
// then the engine, so that nothing the peers run meets a stopped engine.
struct Run {
  bool started = false;
  TrelkClientFacade::Handle session = 0;
  std::unique_ptr<trelk::example::ExamplePeers> peers;
  std::shared_ptr<trelk::test::StreamEcho> echo;

  int takeDown() {
    if (session != 0) (void)TrelkClientFacade::closeSession(session);
    session = 0;
    if (echo) echo->close();
    if (peers) peers->stop();
    if (!started) return 0;
    started = false;
    return TrelkClientFacade::shutdown();
  }
};

// Serves the session's web UI in its hosted form through the client API (fetchUrl) until SIGINT
// or SIGTERM (blocked in main, before any thread started): every web UI command below
// /trelk/hosted_plugin, and the device's pages (its root and each function's form and answer) by
// their own paths. A request the API fails answers 500. The hosted pages link a host as
// http://HOST/, which only a browser whose plug-in hands such addresses to the engine reaches;
// this front stands in for the device's address, so its HTML answers link the device's pages at
// the front's own root.
int serve(const Options& o, TrelkClientFacade::Handle handle) {
  boost::system::error_code ec;
  std::shared_ptr<trelk::LoopbackHttpServer> server =
      trelk::LoopbackHttpServer::start("ExampleWebUi", static_cast<uint16_t>(o.servePort), 2, ec);
  if (!server)
    return fail("serving the web UI on 127.0.0.1:" + std::to_string(o.servePort), 1, 0,
                ec.message());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
  const std::string deviceAddress = std::string("http://") + kDevice + "/";
  auto answer = [handle, origin, deviceAddress](const std::string& url,
                                                const trelk::LoopbackHttpServer::Request& request,
                                                trelk::LoopbackHttpServer::Response& response) {
    const std::string full = request.query.empty() ? url : url + "?" + request.query;
    const auto type = request.headers.find("content-type");
    std::string bytes, mime;
    const int status = TrelkClientFacade::fetchUrl(
        handle, full, request.body, type == request.headers.end() ? std::string() : type->second,
        request.method == "POST", bytes, mime);
    if (status != trelk::TRELK_OK) {
      response.status = 500;
      response.headers["Content-Type"] = "text/plain";
      response.body = "trelk_example: " + statusName(status) + "\n";
      return;
    }
    if (mime.compare(0, 9, "text/html") == 0)
      boost::algorithm::replace_all(bytes, deviceAddress, origin + "/");
    response.headers["Content-Type"] = mime;
    response.body = bytes;
  };
  std::vector<trelk::MagicCommand*> commands;
  trelk::MagicCommandRegistry::instance()->getCommands(commands);
  for (const trelk::MagicCommand* command : commands) {
    const std::string path = "/trelk/hosted_plugin" + command->path();
    server->addResource(path,
                        [answer, origin, path](const trelk::LoopbackHttpServer::Request& request,
                                               trelk::LoopbackHttpServer::Response& response) {
                          answer(origin + path, request, response);
                        });
  }
  const std::string device = std::string("trelk://") + kDevice;
  for (const std::string& path :
       {std::string("/"), std::string("/get_name.json"), "/" + o.function}) {
    server->addResource(path,
                        [answer, device, path](const trelk::LoopbackHttpServer::Request& request,
                                               trelk::LoopbackHttpServer::Response& response) {
                          answer(device + path, request, response);
                        });
  }
  steps.line("web UI: open " + origin +
             "/trelk/hosted_plugin/discover (the device's pages: " + origin + "/); Ctrl-C ends");
  const int received = trelk::example::waitForStopSignal();
  steps.line(std::string("web UI: ") + (received == SIGINT ? "interrupted" : "terminated") +
             ", shutting down");
  server->stop();
  return 0;
}

int run(const Options& o, Run& r) {
  const bool onTerminal = isatty(STDOUT_FILENO) != 0;

  // The peers: a device, its basestation on the namespace's address, a STUN server that never
  // answers (the NAT analysis ends BLOCKED within its bound).
  trelk::example::PeerOptions peerOptions;
  peerOptions.basestation = o.basestation;
  peerOptions.device = o.device;
  peerOptions.stunServer = o.stunServer;
  peerOptions.stunServerName = o.stunServerName;
  r.peers.reset(new trelk::example::ExamplePeers(peerOptions));

  // Start-up in the home, which keeps the configuration written into it first.
  const fs::path skinDir = TRELK_EXAMPLE_SKIN_DIR;
  std::string error;
  // A home that cannot be written is the start-up's to report, with the API's status.
  const bool prepared =
      r.peers->prepareHome(o.home, "skinBundleDirOverride=" + skinDir.string() + "\n", error);
  int status = TrelkClientFacade::startup(o.home.string());
  if (status != 0) return fail("start-up in " + o.home.string(), status);
  if (!prepared) return fail(error, 1);
  r.started = true;
  steps.line("start-up: status " + std::to_string(status) + ", home " + o.home.string());
  status = TrelkClientFacade::installDefaultStaticResources();
  if (status != 0) return fail("installing the static resources", status);
  if (!r.peers->start(error)) return fail(error, 1);
  trelk::test::LoopbackBasestation* basestation = r.peers->basestation();
  trelk::test::LoopbackDevice* device = r.peers->device();
  steps.line(std::string("device: ") + kDevice +
             (device ? " (\"" + std::string(kDeviceName) + "\")" : std::string(" (not started)")) +
             ", basestation: " +
             (basestation ? std::string(kNamespaceAddress) + ":" +
                                std::to_string(r.peers->basestationPort()) + " UDP, data code " +
                                std::to_string(kDataCode)
                          : std::string("not started")));
  const std::string interfaceXml = readText(TRELK_EXAMPLE_INTERFACE);
  steps.line("interface: get_name.json (raw name), add.json (uint32 a, b -> uint32 sum)");

  int event = 0;
  status = TrelkClientFacade::openSession(kUser, "", event, r.session);
  if (status != 0) return fail("session for " + std::string(kUser), status, event);
  steps.line(std::string("user: ") + kUser + ", client peer " + trelk::test::FacadeAccess::clientPeerName(r.session));
  std::string message;
  status = TrelkClientFacade::rpcSetDefaultInterface(r.session, interfaceXml, message);
  if (status != 0) return fail("setting the interface", status, 0, message);

  // The device's functions by URL; the first call makes the connection, the second re-uses it.
  // The calls' traces tell the log which; the stream's would fill it, so they end with the calls.
  trelk::Log::enableString(kCallTraces, __FILE__, __LINE__);
  for (const std::string& call : {std::string("get_name.json?"), o.function + "?a=2&b=40"}) {
    const std::string url = std::string("trelk://") + kDevice + "/" + call;
    const double before = steps.elapsed();
    std::string json;
    status = TrelkClientFacade::rpcInvoke(r.session, url, json);
    std::ostringstream s;
    s << "call " << url << " (" << std::fixed << std::setprecision(3) << steps.elapsed() - before << " s): ";
    if (status != 0) return fail(s.str() + oneLine(json), status, eventOf(json));
    steps.line(s.str() + oneLine(json));
  }
  for (const char* traces : kCallTracesEnd) trelk::Log::disableString(traces, __FILE__, __LINE__);

  // A stream through the connection the calls made.
  std::shared_ptr<trelk::Framing> framing = trelk::test::FacadeAccess::framing(r.session, kDevice);
  if (!framing || !device || !device->framing()) {
    return fail("finding the connection to " + std::string(kDevice), 1);
  }
  r.echo = trelk::test::StreamEcho::start(device->framing(), kStreamTag,
                                          *trelk::test::defaultStreamConfig());
  if (!r.echo) return fail("the device's side of the stream", 1);
  const size_t streamBytes = o.megabytes * 1024 * 1024;
  const int timeoutS = streamTimeoutS(o.megabytes);
  steps.line("stream: " + std::to_string(o.megabytes) + " MiB each way on tag " +
             std::to_string(kStreamTag) + ", time-out " + std::to_string(timeoutS) + " s");
  const StreamResult stream = runStream(framing, streamBytes, timeoutS, onTerminal);
  r.echo->close();
  if (!stream.ok) return fail("stream", 1, 0, stream.failure);
  {
    std::ostringstream s;
    s << "stream: " << streamBytes << " bytes each way, " << std::fixed << std::setprecision(1) << stream.upMBps
      << " MB/s up, " << stream.downMBps << " MB/s down, SHA-256 " << (stream.hashesMatch ? "match" : "DIFFER");
    steps.line(s.str());
  }
  if (!stream.hashesMatch) return fail("stream", 1, 0, "the bytes that came back differ");

  // The web UI's device pages, saved as a browser would get them.
  const fs::path pages = o.home / "example-pages";
  const std::vector<std::pair<std::string, std::string>> pageList = {
      {std::string("trelk://") + kDevice + "/", "device.html"},
      {std::string("trelk://") + kDevice + "/get_name.json?", "get_name.html"}};
  for (const auto& page : pageList) {
    std::string bytes, mime;
    status = TrelkClientFacade::fetchUrl(r.session, page.first, "", "", false, bytes, mime);
    if (status != 0) return fail("web UI page " + page.first, status);
    const fs::path file = pages / page.second;
    if (!trelk::example::writeText(file, bytes)) return fail("saving " + file.string(), 1);
    steps.line("page " + page.first + ": " + std::to_string(bytes.size()) + " bytes, " + mime + ", saved to " +
               file.string());
  }
  steps.line("pages saved in " + pages.string());

  if (basestation) {
    size_t stats = 0;
    for (const auto& received : basestation->received()) {
      if (received.type() == trelk::Header::STATS) ++stats;
    }
    steps.line("basestation: " + std::to_string(basestation->connects().size()) +
               " handshake(s), " + std::to_string(stats) + " STATS packets");
  }
  if (o.servePort >= 0) {
    const int served = serve(o, r.session);
    if (served != 0) return served;
  }
  status = TrelkClientFacade::closeSession(r.session);
  r.session = 0;
  if (status != 0) return fail("closing the session", status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int exitCode = 0;
  if (!parseOptions(argc, argv, o, exitCode)) return exitCode;
  logFile = o.home / "logs" / "trelk-api-log.txt";
  if (o.servePort >= 0) {
    // Every thread the engine starts inherits the mask: only serve()'s sigwait takes them.
    const sigset_t set = trelk::example::stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  Run r;
  const int result = run(o, r);
  const bool wasStarted = r.started;
  const int shutdown = r.takeDown();
  // A folder the run made is kept (it holds the pages and the log), and the last line says so.
  auto sayKept = [&o] {
    boost::system::error_code ec;
    if (o.temporaryHome && fs::exists(o.home, ec)) {
      steps.line("kept the temporary folder " + o.home.string() +
                 " (pages and log); remove it when done");
    }
  };
  if (result != 0) {
    printLogTail();
    sayKept();
    return result;
  }
  if (wasStarted && shutdown != 0) {
    fail("shut-down", shutdown);
    printLogTail();
    sayKept();
    return shutdown;
  }
  std::ostringstream total;
  total << "shut-down: status " << shutdown << "; total " << std::fixed << std::setprecision(2) << steps.elapsed()
        << " s";
  steps.line(total.str());
  sayKept();
  return 0;
}
