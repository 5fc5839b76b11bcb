// The engine's main job, as a user of the client API sees it, against a device and its
// basestation played on this machine: start-up, a session, two device calls by URL, a stream
// through the connection they made, the web UI's device pages, shut-down.
//
// Run it through examples/run-in-namespace.sh (scripts/run-example.sh does), which gives it a
// network of its own: the names dev1.example.test and stun.example.test stand for 198.18.0.1,
// an address of that namespace's loopback interface, and nothing sent leaves it.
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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <json/json.h>
#include <openssl/evp.h>

#include "app/client/api/trelk_client_facade.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/packet/header.h"
#include "comm/streaming/framing_stream_manager_c.h"
#include "comm/streaming/streaming_interface.h"
#include "crypto/certificate.h"
#include "support/peers/example_functions.h"
#include "support/peers/facade_access.h"
#include "support/peers/loopback_basestation.h"
#include "support/peers/loopback_device.h"
#include "support/peers/stream_echo.h"
#include "support/stream_config.h"
#include "support/test_ca.h"
#include "util/trelk_events.h"

namespace fs = boost::filesystem;
using trelk::TrelkClientFacade;

namespace {

const char kDevice[] = "dev1.example.test";
const char kStunName[] = "stun.example.test";
const char kNamespaceAddress[] = "198.18.0.1";
const char kDeviceName[] = "Example device dev1";
const char kUser[] = "guest2";
// The device's data code, as its basestation states it.
constexpr uint16_t kDataCode = 8970;
constexpr uint16_t kStunPort = 3478;
constexpr int kMaxConnectTimeMs = 8000;
// The first stream a connection's manager opens gets this tag: the device waits on it.
constexpr uint16_t kStreamTag = trelk::FramingStreamManagerC::kFirstTag + 1;
constexpr int kStreamTimeoutS = 60;
constexpr size_t kLogTailLines = 20;
// The calls' traces, and what ends them: back to the configured info level, without thread traces.
const char kCallTraces[] = "default.trace";
const char* const kCallTracesEnd[] = {"default.debug", "default.thrd"};

struct Options {
  fs::path home;
  size_t megabytes = 8;
  bool basestation = true;
  bool device = true;
  std::string function = "add.json";
  std::string stunServer = kNamespaceAddress;
  // The connect asks the server by this name.
  std::string stunServerName = kStunName;
};

const char kUsage[] =
    "usage: trelk_example [--megabytes N] [--no-basestation] [--no-device] [--function NAME]\n"
    "                     [--stun-server ADDRESS] [DIR]\n"
    "\n"
    "Runs the engine's main job against a device and its basestation played on this machine:\n"
    "start-up in DIR (else a new temporary folder), a session as guest2, the device's functions\n"
    "get_name.json and NAME (default add.json) by URL, a stream of N MiB (default 8) each way\n"
    "through the connection they made, the web UI's device pages (saved in DIR/example-pages),\n"
    "shut-down. Run it through examples/run-in-namespace.sh: it expects the names\n"
    "dev1.example.test and stun.example.test to stand for 198.18.0.1.\n"
    "\n"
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
  if (o.home.empty()) o.home = fs::temp_directory_path() / fs::unique_path("trelk-example-%%%%-%%%%");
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

// Ends the run: the step, the status and, where there is one, the event code and its name.
int fail(const std::string& step, int status, int event = 0, const std::string& detail = std::string()) {
  std::ostringstream s;
  s << "FAILED: " << step << ": status " << status;
  if (event != 0) s << ", event " << event << " " << trelk::Event::name(event);
  if (!detail.empty()) s << ": " << detail;
  steps.line(s.str());
  return status != 0 ? status : 1;
}

bool writeText(const fs::path& file, const std::string& text) {
  boost::system::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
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

// The configuration the example runs with: the basestation road only, a silent STUN server.
std::string configuration(const Options& o, uint16_t basestationPort, const fs::path& skinDir) {
  std::ostringstream s;
  s << "controllerUDPPorts=" << basestationPort << "\n"
    << "disableWebsocketHandshake=true\n"
    << "disableLocalDiscovery=true\n"
    << "disableFallback=true\n"
    << "disableReachabilityProbe=true\n"
    << "stunServer=" << o.stunServer << "\n"
    << "stunServerDNS=" << o.stunServerName << "\n"
    << "maxConnectTimeCP=" << kMaxConnectTimeMs << "\n"
    << "deviceDriverInstallation=force-default\n"
    << "skinBundleDirOverride=" << skinDir.string() << "\n";
  return s.str();
}

// A UDP port free on `address`; 0, with `ec` set, when none can be had there (no such address
// outside the namespace, no free port).
uint16_t freeUdpPort(const std::string& address, boost::system::error_code& ec) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  const boost::asio::ip::address at = boost::asio::ip::make_address(address, ec);
  if (!ec) socket.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(boost::asio::ip::udp::endpoint(at, 0), ec);
  const boost::asio::ip::udp::endpoint bound =
      ec ? boost::asio::ip::udp::endpoint() : socket.local_endpoint(ec);
  return ec ? 0 : bound.port();
}

// The stream: megabytes each way, the device writing back what it reads.
struct StreamResult {
  bool ok = false;
  std::string failure;
  double upMBps = 0;
  double downMBps = 0;
  bool hashesMatch = false;
};

StreamResult runStream(const std::shared_ptr<trelk::Framing>& framing, size_t bytes, bool onTerminal) {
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStreamTimeoutS);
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
    r.failure = !error.empty() ? error : "the stream did not finish within " + std::to_string(kStreamTimeoutS) + " s";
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
  std::unique_ptr<trelk::test::LoopbackBasestation> basestation;
  std::unique_ptr<trelk::test::LoopbackDevice> device;
  std::shared_ptr<trelk::test::StreamEcho> echo;

  int takeDown() {
    if (session != 0) (void)TrelkClientFacade::closeSession(session);
    session = 0;
    if (echo) echo->close();
    if (basestation) basestation->stop();
    if (device) device->stop();
    if (!started) return 0;
    started = false;
    return TrelkClientFacade::shutdown();
  }
};

int run(const Options& o, Run& r) {
  const bool onTerminal = isatty(STDOUT_FILENO) != 0;

  // The peers: a device, its basestation on the namespace's address, a STUN server that never
  // answers (the NAT analysis ends BLOCKED within its bound).
  trelk::test::VerifyingCa exampleCa("Trelk Example Root");
  trelk::EVPPkeyPtr basestationKey = trelk::test::makeRsaKey(1024);
  boost::system::error_code ec;
  const uint16_t basestationPort = freeUdpPort(kNamespaceAddress, ec);
  if (ec)
    return fail("a UDP port for the basestation on " + std::string(kNamespaceAddress), 1, 0,
                ec.message());
  boost::asio::io_context stunIo;
  boost::asio::ip::udp::socket silentStun(stunIo);
  silentStun.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) silentStun.bind({boost::asio::ip::make_address(kNamespaceAddress), kStunPort}, ec);
  if (ec) return fail("STUN server on " + std::string(kNamespaceAddress), 1, 0, ec.message());

  // Start-up in the home, which keeps the configuration written into it first.
  const fs::path skinDir = TRELK_EXAMPLE_SKIN_DIR;
  (void)writeText(o.home / "trelk_config.ini", configuration(o, basestationPort, skinDir));
  int status = TrelkClientFacade::startup(o.home.string());
  if (status != 0) return fail("start-up in " + o.home.string(), status);
  r.started = true;
  steps.line("start-up: status " + std::to_string(status) + ", home " + o.home.string());
  status = TrelkClientFacade::installDefaultStaticResources();
  if (status != 0) return fail("installing the static resources", status);
  // The example CA signs the basestation's certificate: the home trusts it.
  if (!writeText(o.home / "roots" / "example-ca.crt", trelk::test::certToPem(exampleCa.cert()))) {
    return fail("writing the example CA into " + (o.home / "roots").string(), 1);
  }

  if (o.device) {
    trelk::test::LoopbackDevice::Options deviceOptions;
    deviceOptions.reply = trelk::test::exampleFunctions(kDeviceName);
    r.device.reset(new trelk::test::LoopbackDevice(deviceOptions));
    if (!r.device->start()) return fail("starting the device", 1);
  }
  if (o.basestation) {
    trelk::test::LoopbackBasestation::Options b;
    EVP_PKEY_up_ref(basestationKey.get());
    b.certificate = std::make_shared<trelk::Certificate>(
        trelk::X509Ptr(exampleCa.issue({kDevice, "", {}}, basestationKey.get())),
        trelk::EVPPkeyPtr(basestationKey.get()), trelk::Certificate::TYPE_X509);
    b.udp.push_back(
        {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(kNamespaceAddress), basestationPort), true});
    b.dataCode = kDataCode;
    b.stunServer = {boost::asio::ip::make_address(kNamespaceAddress), kStunPort};
    // Clients whose certificates the home's built-in roots issued.
    b.clientRoot = trelk::Certificate::createFromFile((o.home / "roots" / "ca-2016.crt").string(), false);
    trelk::PeerCapability capability;
    capability.set(0, 0x3B, 0xFFF);
    b.firstCapability = capability;
    b.connectCapability = capability;
    if (r.device) {
      // On the namespace's address, which the client finds as its own: both sides of the
      // rendezvous then see the same address pair.
      b.deviceIpx = r.device->ipx(boost::asio::ip::make_address(kNamespaceAddress));
      b.connected = r.device->connectedHandler();
    }
    r.basestation.reset(new trelk::test::LoopbackBasestation(b));
    if (!r.basestation->start()) return fail("starting the basestation", 1);
  }
  steps.line(std::string("device: ") + kDevice +
             (r.device ? " (\"" + std::string(kDeviceName) + "\")" : std::string(" (not started)")) +
             ", basestation: " +
             (r.basestation ? std::string(kNamespaceAddress) + ":" + std::to_string(basestationPort) +
                                  " UDP, data code " + std::to_string(kDataCode)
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
  if (!framing || !r.device || !r.device->framing()) {
    return fail("finding the connection to " + std::string(kDevice), 1);
  }
  r.echo = trelk::test::StreamEcho::start(r.device->framing(), kStreamTag, *trelk::test::defaultStreamConfig());
  if (!r.echo) return fail("the device's side of the stream", 1);
  const size_t streamBytes = o.megabytes * 1024 * 1024;
  steps.line("stream: " + std::to_string(o.megabytes) + " MiB each way on tag " + std::to_string(kStreamTag));
  const StreamResult stream = runStream(framing, streamBytes, onTerminal);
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
    if (!writeText(file, bytes)) return fail("saving " + file.string(), 1);
    steps.line("page " + page.first + ": " + std::to_string(bytes.size()) + " bytes, " + mime + ", saved to " +
               file.string());
  }
  steps.line("pages saved in " + pages.string());

  if (r.basestation) {
    size_t stats = 0;
    for (const auto& received : r.basestation->received()) {
      if (received.type() == trelk::Header::STATS) ++stats;
    }
    steps.line("basestation: " + std::to_string(r.basestation->connects().size()) + " handshake(s), " +
               std::to_string(stats) + " STATS packets");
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
  Run r;
  const int result = run(o, r);
  const bool wasStarted = r.started;
  const int shutdown = r.takeDown();
  if (result != 0) {
    printLogTail();
    return result;
  }
  if (wasStarted && shutdown != 0) {
    fail("shut-down", shutdown);
    printLogTail();
    return shutdown;
  }
  std::ostringstream total;
  total << "shut-down: status " << shutdown << "; total " << std::fixed << std::setprecision(2) << steps.elapsed()
        << " s";
  steps.line(total.str());
  return 0;
}
