#pragma once
// A small HTTP/1.1 server on one TCP port of the loopback interface (127.0.0.1 only), for the
// engine's diagnostic pages and its local web front. Each resource is an exact path (the query
// string is not part of it); any other path gets 404. Requests run on the server's own named
// pool; a handler must not block for long and must not call stop().
//
// Bounded against a local client that misbehaves: headers up to 8 KiB, bodies up to 1 MiB, at
// most Limits::maxConnections connections at once (a connection past it is closed as soon as it
// is accepted), a request whose header is not complete within Limits::headerTimeout is closed, and
// an idle connection after Limits::idleTimeout. After a failed accept (no descriptor left, say)
// the listener waits Limits::acceptRetryDelay before it accepts again. Every answer carries
// "X-Content-Type-Options: nosniff".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

namespace trelk {

class TrelkIoService;

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    // The path without the query string.
    std::string path;
    // The text after '?', empty without one.
    std::string query;
    std::map<std::string, std::string> headers;  // names lower-case
    std::string body;
  };
  struct Response {
    unsigned status = 200;
    // Extra header lines; Content-Length is always set by the server.
    std::map<std::string, std::string> headers;
    std::string body;
  };
  typedef std::function<void(const Request&, Response&)> Handler;

  static constexpr size_t kMaxHeaderBytes = 8 * 1024;
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr std::chrono::seconds kIdleTimeout{30};
  static constexpr size_t kMaxConnections = 64;
  static constexpr std::chrono::seconds kHeaderTimeout{10};
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

  struct Limits {
    // Connections held at once, the one being accepted included.
    size_t maxConnections = kMaxConnections;
    // From the first byte awaited to the header's end.
    std::chrono::milliseconds headerTimeout = kHeaderTimeout;
    // For the body, and for an answer the client does not read.
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
    std::chrono::milliseconds acceptRetryDelay = kAcceptRetryDelay;
  };

  // Listens on 127.0.0.1:port with `threads` workers of a pool called `name`. Empty, with the
  // error in `ec`, when the port cannot be bound (in use, or not allowed). Port 0 takes a free
  // one (see port()).
  static std::shared_ptr<LoopbackHttpServer> start(const std::string& name, uint16_t port, size_t threads,
                                                   boost::system::error_code& ec);
  static std::shared_ptr<LoopbackHttpServer> start(const std::string& name, uint16_t port, size_t threads,
                                                   const Limits& limits, boost::system::error_code& ec);
  // stop().
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // From now on answers only requests whose Host header names this server ("127.0.0.1" or
  // "localhost" with its port, any case): a page whose name a DNS answer re-pointed here reads
  // nothing. A request without Host gets 400, one naming another host 421.
  void acceptOwnHostOnly();
  // Serves `path` with `handler` from now on (a path added twice keeps the second handler).
  void addResource(const std::string& path, Handler handler);
  // Closes the listener and every connection and waits for the workers: no handler runs after
  // it. Idempotent; never from a handler.
  void stop();
  // The bound port.
  uint16_t port() const { return port_; }

  struct Core;

 private:
  LoopbackHttpServer(std::shared_ptr<TrelkIoService> pool, std::shared_ptr<Core> core, uint16_t port);

  std::shared_ptr<TrelkIoService> pool_;
  std::shared_ptr<Core> core_;
  const uint16_t port_;
  std::mutex stopMutex_;
  bool stopped_ = false;
};

}  // namespace trelk
