#pragma once
// nginx as the HTTPS peer of tests: a test CA of its own (P-256 keys: TLS strength, made at once
// where RSA keys of that strength take up to a second each under load), its leaves, and nginx on a
// temporary configuration below a folder the test owns, on loopback ports chosen at run time. Started and stopped by pid; the access log
// names the port, the request line, the status and the user agent of every request.
//
// Ports:
//   https      the leaf for "localhost" and 127.0.0.1, with the test's locations
//   otherName  a leaf for "other.test" only
//   expired    an expired leaf for "localhost" and 127.0.0.1
//   http       plain HTTP, with the test's locations
// All of them serve the files of docRoot().
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_ca.h"

namespace trelk {
namespace test {

class HttpsTestServer {
 public:
  // Makes the certificates and the folders below dir (created when missing); nothing runs yet.
  explicit HttpsTestServer(const std::string& dir);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Starts nginx with `locations` (nginx location blocks) in the https and http servers;
  // "@HTTPS_PORT@" and "@HTTP_PORT@" in them become those ports. When a chosen port was taken
  // meanwhile, a few other sets of ports are tried. False when nginx did not listen on every
  // port within 10 s; errorLog() tells why.
  bool start(const std::string& locations = std::string());
  // Before start: the plain HTTP server also listens on `address` ("198.18.0.1:80"), for a test
  // whose peer asks for a fixed address, such as a host name's port 80 inside a namespace.
  void alsoListenHttp(const std::string& address) { extraHttpListens_.push_back(address); }
  void stop();

  const std::string& docRoot() const { return docRoot_; }
  // The test CA, and another CA that issued none of the leaves, as PEM.
  std::string caPem() const;
  std::string otherCaPem() const;
  // The https port's certificate and its unencrypted key, for other servers of the same name.
  std::string leafCertPath() const { return dir_ + "/local.crt"; }
  std::string leafKeyPath() const { return dir_ + "/local.key"; }

  uint16_t httpsPort() const { return httpsPort_; }
  uint16_t otherNamePort() const { return otherNamePort_; }
  uint16_t expiredPort() const { return expiredPort_; }
  uint16_t httpPort() const { return httpPort_; }
  // "https://127.0.0.1:<https port>" + path, and the same for the other ports.
  std::string httpsUrl(const std::string& path) const { return url("https", httpsPort_, path); }
  std::string httpUrl(const std::string& path) const { return url("http", httpPort_, path); }
  static std::string url(const std::string& scheme, uint16_t port, const std::string& path);

  // One line per request: `<server port> "<request line>" <status> "<user agent>"`.
  std::string accessLog() const;
  // The lines of the access log from byte `from` on that contain `needle`.
  size_t accessLogCount(const std::string& needle, size_t from = 0) const;
  std::string errorLog() const;

 private:
  void writeConfiguration(const std::string& locations) const;
  bool listening() const;

  std::string dir_;
  std::string docRoot_;
  std::unique_ptr<VerifyingCa> ca_;
  std::unique_ptr<VerifyingCa> otherCa_;
  uint16_t httpsPort_ = 0;
  uint16_t otherNamePort_ = 0;
  uint16_t expiredPort_ = 0;
  uint16_t httpPort_ = 0;
  std::vector<std::string> extraHttpListens_;
  ServerProcess nginx_;
};

}  // namespace test
}  // namespace trelk
