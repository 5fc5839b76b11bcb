/*
 * Builds a small HTTPS setup in one folder and runs nginx on it. The constructor issues three leaf
 * certificates from a fresh CA and writes them where the configuration later names them. Starting
 * picks four distinct ports, writes nginx.conf for them, launches the process and waits until each
 * port accepts connections, trying again with other ports if that fails. The port members hold the
 * choice of the latest attempt, so URLs are built after a successful start. The log readers go to
 * the files nginx writes below the same folder.
 */
#include "support/https_test_server.h"

#include <algorithm>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/file_text.h"
#include "support/free_port.h"
#include "support/thread_registry.h"  // waitUntil

namespace trelk {
namespace test {
namespace {

constexpr int kStartAttempts = 3;
constexpr int kStartWaitMs = 10000;

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty, as an empty match would be found without end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool accepts(uint16_t port) { return acceptsTcp("127.0.0.1", port); }

// An empty tlsName makes a plain HTTP server. `locations` is pasted into the block unchanged, so
// it may hold any directive that nginx allows there.
std::string server(uint16_t port, const std::string& tlsName, const std::string& dir, const std::string& root,
                   const std::string& locations) {
  std::string text = "  server {\n    listen 127.0.0.1:" + std::to_string(port) + (tlsName.empty() ? "" : " ssl") + ";\n";
  if (!tlsName.empty()) {
    text += "    ssl_certificate " + dir + "/" + tlsName + ".crt;\n    ssl_certificate_key " + dir + "/" + tlsName +
            ".key;\n";
  }
  return text + "    root " + root + ";\n" + locations + "  }\n";
}

}  // namespace

HttpsTestServer::HttpsTestServer(const std::string& dir)
    : dir_(dir),
      docRoot_(dir + "/www"),
      ca_(std::make_unique<VerifyingCa>("Trelk HTTPS Test Root", makeEcKey())),
      otherCa_(std::make_unique<VerifyingCa>("Trelk Unrelated Root", makeEcKey())) {
  boost::filesystem::create_directories(docRoot_);
  boost::filesystem::create_directories(dir_ + "/temp");
  // One key serves every leaf: what differs is the names and the validity.
  EVPPkeyPtr key = makeEcKey();
  const std::string keyPem = keyToPem(key.get());
  const char* const local = "DNS:localhost,IP:127.0.0.1";
  const struct {
    const char* name;
    const char* commonName;
    const char* hostNames;
    long notBefore;
    long notAfter;
  } leaves[] = {
      {"local", "localhost", local, -3600, 86400L * 30},
      {"other", "other.test", "DNS:other.test", -3600, 86400L * 30},
      {"expired", "localhost", local, -86400L * 30, -86400L},
  };
  // The offsets are seconds from now: the expired leaf's validity began 30 days ago and ended one
  // day ago, the others' began an hour ago.
  for (const auto& leaf : leaves) {
    X509Ptr cert = ca_->issue(CertSubject{leaf.commonName, "", {}}, key.get(), leaf.notBefore, leaf.notAfter, false,
                              leaf.hostNames);
    writeFile(dir_ + "/" + leaf.name + ".crt", certToPem(cert.get()));
    writeFile(dir_ + "/" + leaf.name + ".key", keyPem);
  }
}

HttpsTestServer::~HttpsTestServer() { stop(); }

std::string HttpsTestServer::caPem() const { return certToPem(ca_->cert()); }
std::string HttpsTestServer::otherCaPem() const { return certToPem(otherCa_->cert()); }

std::string HttpsTestServer::url(const std::string& scheme, uint16_t port, const std::string& path) {
  return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

std::string HttpsTestServer::accessLog() const { return fileText(dir_ + "/access.log"); }

size_t HttpsTestServer::accessLogCount(const std::string& needle, size_t from) const {
  const std::string log = accessLog();
  // An empty needle would match at the same place for ever, so it counts as not found; so does a
  // `from` at or past the end of the log.
  if (from >= log.size() || needle.empty()) return 0;
  size_t found = 0;
  for (size_t at = log.find(needle, from); at != std::string::npos; at = log.find(needle, at + needle.size())) ++found;
  return found;
}
std::string HttpsTestServer::errorLog() const { return fileText(dir_ + "/error.log"); }

void HttpsTestServer::writeConfiguration(const std::string& locations) const {
  const std::string located = replaceAll(replaceAll(locations, "@HTTPS_PORT@", std::to_string(httpsPort_)),
                                         "@HTTP_PORT@", std::to_string(httpPort_));
  const std::string temp = dir_ + "/temp";
  // One process in the foreground, so the process that nginx_ started is the one serving, and
  // stopping it ends the server.
  std::string conf = "daemon off;\nmaster_process off;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ +
                     "/error.log info;\nevents { worker_connections 256; }\nhttp {\n"
                     "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
                     "  log_format trelk '$server_port \"$request\" $status \"$http_user_agent\"';\n"
                     "  access_log " + dir_ + "/access.log trelk;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + kind + "_temp_path " + temp + "/" + kind + ";\n";
  }
  conf += server(httpsPort_, "local", dir_, docRoot_, located);
  conf += server(otherNamePort_, "other", dir_, docRoot_, "");
  conf += server(expiredPort_, "expired", dir_, docRoot_, "");
  std::string httpLocations;
  // Extra addresses become listen lines ahead of the locations, so they belong to the plain HTTP
  // server alone.
  for (const std::string& address : extraHttpListens_) httpLocations += "    listen " + address + ";\n";
  conf += server(httpPort_, "", dir_, docRoot_, httpLocations + located);
  writeFile(dir_ + "/nginx.conf", conf + "}\n");
}

bool HttpsTestServer::listening() const {
  return accepts(httpsPort_) && accepts(otherNamePort_) && accepts(expiredPort_) && accepts(httpPort_);
}

bool HttpsTestServer::start(const std::string& locations) {
  stop();
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    std::vector<uint16_t> ports;
    // freePort may return the same port twice, and the four servers need different ones.
    for (int tries = 0; ports.size() < 4 && tries < 100; ++tries) {
      const uint16_t port = freePort();
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    if (ports.size() < 4) return false;
    httpsPort_ = ports[0];
    otherNamePort_ = ports[1];
    expiredPort_ = ports[2];
    httpPort_ = ports[3];
    writeConfiguration(locations);
    // A failed launch ends the attempts, since other ports would not help.
    if (!nginx_.start({"nginx", "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"},
                      dir_ + "/nginx.out")) {
      return false;
    }
    // Listening on every port, or gone (a port taken meanwhile ends it at once).
    waitUntil([this] { return !nginx_.running() || listening(); }, kStartWaitMs);
    // The wait also ends when nginx died or the time ran out, so both conditions are tested again.
    if (nginx_.running() && listening()) return true;
    nginx_.stop();
  }
  return false;
}

void HttpsTestServer::stop() { nginx_.stop(); }

}  // namespace test
}  // namespace trelk
