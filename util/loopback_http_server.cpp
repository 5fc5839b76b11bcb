#include "util/loopback_http_server.h"

#include <cctype>
#include <set>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include "base/log.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

class HttpSession;

// What the acceptor and the sessions share: they hold the core, never the server.
struct LoopbackHttpServer::Core : std::enable_shared_from_this<LoopbackHttpServer::Core> {
  Core(boost::asio::io_service& io, const LoopbackHttpServer::Limits& limits)
      : io(io), limits(limits), acceptor(boost::asio::make_strand(io)), retry(acceptor.get_executor()) {}

  Handler find(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = resources.find(path);
    return it == resources.end() ? Handler() : it->second;
  }
  void accept();
  // After a failed accept: the next one only after the retry delay, so that a listener out of
  // descriptors does not spin.
  void acceptLater(const boost::system::error_code& error);
  // 0 when the request may be answered, else the status to refuse it with.
  unsigned refusedHost(const LoopbackHttpServer::Request& request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ownHost.empty()) return 0;
    const auto it = request.headers.find("host");
    if (it == request.headers.end()) return 400;
    std::string host = it->second;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ownHost.count(host) ? 0 : 421;
  }

  boost::asio::io_service& io;
  const LoopbackHttpServer::Limits limits;
  tcp::acceptor acceptor;
  boost::asio::steady_timer retry;  // on the acceptor's strand
  std::mutex mutex;  // resources, sessions, stopped, ownHost
  std::map<std::string, Handler> resources;
  std::set<std::shared_ptr<HttpSession>> sessions;
  bool stopped = false;
  std::set<std::string> ownHost;  // empty: any Host is answered
};

// One connection: read a request, answer it, and go on while the client keeps it alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<LoopbackHttpServer::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(LoopbackHttpServer::kMaxHeaderBytes));
    parser_->body_limit(LoopbackHttpServer::kMaxBodyBytes);
    // A client that sends its header a byte at a time holds a descriptor: the header gets a
    // shorter time than the body.
    stream_.expires_after(core_->limits.headerTimeout);
    auto self = shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_, [self](const beast::error_code& ec, size_t) {
      if (ec) {
        self->handleRequest(ec);
        return;
      }
      self->stream_.expires_after(self->core_->limits.idleTimeout);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](const beast::error_code& error, size_t) { self->handleRequest(error); });
    });
  }

  // From any thread: the close runs on the session's strand, where its handlers run.
  void close() {
    auto self = shared_from_this();
    boost::asio::post(stream_.get_executor(), [self] { self->closeNow(); });
  }

 private:
  void closeNow() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void handleRequest(const beast::error_code& ec) {
    if (ec) {
      // A request too large gets its answer; anything else (the client left, idle) just ends.
      if (ec == http::error::header_limit || ec == http::error::body_limit) {
        answer(413, "Payload Too Large", false);
      } else {
        finish();
      }
      return;
    }
    const http::request<http::string_body>& in = parser_->get();
    LoopbackHttpServer::Request request;
    request.method = std::string(in.method_string());
    const std::string target(in.target());
    const size_t q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    for (const auto& field : in) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = std::string(field.value());
    }
    request.body = in.body();
    const bool keepAlive = in.keep_alive();

    if (const unsigned status = core_->refusedHost(request)) {
      answer(status, "", false);
      return;
    }
    const LoopbackHttpServer::Handler handler = core_->find(request.path);
    if (!handler) {
      answer(404, "<html><body><h1>404 Not Found</h1></body></html>", keepAlive);
      return;
    }
    LoopbackHttpServer::Response response;
    try {
      handler(request, response);
    } catch (const std::exception& e) {
      TLOG_ERROR << "HTTP handler for " << request.path << " failed: " << e.what();
      answer(500, "", false);
      return;
    }
    send(response, keepAlive);
  }

  void answer(unsigned status, const std::string& body, bool keepAlive) {
    LoopbackHttpServer::Response response;
    response.status = status;
    response.body = body;
    if (status == 404) response.headers["Content-Type"] = "text/html";
    send(response, keepAlive);
  }

  void send(const LoopbackHttpServer::Response& response, bool keepAlive) {
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(11);
    out->result(response.status);
    for (const auto& header : response.headers) out->set(header.first, header.second);
    // No browser guesses script out of a text answer.
    out->set("X-Content-Type-Options", "nosniff");
    out->body() = response.body;
    out->keep_alive(keepAlive);
    out->prepare_payload();
    stream_.expires_after(core_->limits.idleTimeout);
    auto self = shared_from_this();
    http::async_write(stream_, *out, [self, out](const beast::error_code& ec, size_t) {
      if (ec || !out->keep_alive()) {
        self->finish();
      } else {
        self->read();
      }
    });
  }

  void finish() {
    closeNow();
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->sessions.erase(shared_from_this());
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body>> parser_;
  const std::shared_ptr<LoopbackHttpServer::Core> core_;
};

void LoopbackHttpServer::Core::accept() {
  auto self = shared_from_this();
  acceptor.async_accept(boost::asio::make_strand(io), [self](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == boost::asio::error::operation_aborted) return;
    std::shared_ptr<HttpSession> session;
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (self->stopped) return;
      full = self->sessions.size() >= self->limits.maxConnections;
      if (!ec && !full) {
        session = std::make_shared<HttpSession>(std::move(socket), self);
        self->sessions.insert(session);
      }
    }
    if (ec) {
      self->acceptLater(ec);
      return;
    }
    if (full) {
      // The connections held keep their requests; the newest one is the one refused.
      boost::system::error_code ignored;
      socket.close(ignored);
      TLOG_WARN << "HTTP connection refused: " << self->limits.maxConnections << " connections open";
    }
    if (session) session->read();
    self->accept();
  });
}

void LoopbackHttpServer::Core::acceptLater(const boost::system::error_code& error) {
  TLOG_WARN << "HTTP accept failed: " << error.message() << "; accepting again in "
            << limits.acceptRetryDelay.count() << " ms";
  retry.expires_after(limits.acceptRetryDelay);
  auto self = shared_from_this();
  retry.async_wait([self](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (self->stopped) return;
    }
    self->accept();
  });
}

std::shared_ptr<LoopbackHttpServer> LoopbackHttpServer::start(const std::string& name, uint16_t port, size_t threads,
                                                              boost::system::error_code& ec) {
  return start(name, port, threads, Limits(), ec);
}

std::shared_ptr<LoopbackHttpServer> LoopbackHttpServer::start(const std::string& name, uint16_t port, size_t threads,
                                                              const Limits& limits, boost::system::error_code& ec) {
  auto pool = TrelkIoService::createStarted(name, threads == 0 ? 1 : threads);
  auto core = std::make_shared<Core>(*pool, limits);
  const tcp::endpoint where(boost::asio::ip::address_v4::loopback(), port);
  ec.clear();
  if (!core->acceptor.open(where.protocol(), ec) &&
      !core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec) && !core->acceptor.bind(where, ec) &&
      !core->acceptor.listen(boost::asio::socket_base::max_listen_connections, ec)) {
    const uint16_t bound = core->acceptor.local_endpoint(ec).port();
    if (!ec) {
      std::shared_ptr<LoopbackHttpServer> server(new LoopbackHttpServer(pool, core, bound));
      boost::asio::post(core->acceptor.get_executor(), [core] { core->accept(); });
      return server;
    }
  }
  boost::system::error_code ignored;
  core->acceptor.close(ignored);
  pool->stop();
  return nullptr;
}

LoopbackHttpServer::LoopbackHttpServer(std::shared_ptr<TrelkIoService> pool, std::shared_ptr<Core> core, uint16_t port)
    : pool_(std::move(pool)), core_(std::move(core)), port_(port) {}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::acceptOwnHostOnly() {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->ownHost = {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)};
}

void LoopbackHttpServer::addResource(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->resources[path] = std::move(handler);
}

void LoopbackHttpServer::stop() {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  const std::shared_ptr<Core> core = core_;
  // The listener is closed on its strand, each connection on its own.
  boost::asio::post(core->acceptor.get_executor(), [core] {
    std::set<std::shared_ptr<HttpSession>> sessions;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      core->stopped = true;
      sessions.swap(core->sessions);
    }
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
    core->retry.cancel();
    for (const auto& session : sessions) session->close();
  });
  pool_->stop();
}

}  // namespace trelk
