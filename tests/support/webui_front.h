#pragma once
// A loopback HTTP front for the web UI under test: hosted requests
// (http://127.0.0.1:P/trelk/hosted_plugin/<command>) go to MagicHandler as the client API hands
// them over, a POST body behind "Content-Length: n" and a blank line; device pages added by path
// reach it as the device URLs they stand for, each with the request's headers. It answers only its
// own loopback host names. Each path to be reached is named: the loopback
// server serves exact paths only. Header-only: only web UI suites include it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/magic_handler.h"
#include "util/data_chunk.h"
#include "util/loopback_http_server.h"

namespace trelk {
namespace test {

class WebUiFront {
 public:
  WebUiFront(std::shared_ptr<SessionInterface> session, const std::vector<std::string>& commandPaths)
      : session_(std::move(session)) {
    boost::system::error_code ec;
    server_ = LoopbackHttpServer::start("WebUiFront", 0, 2, ec);
    if (!server_) return;
    server_->acceptOwnHostOnly();
    for (const auto& path : commandPaths) {
      server_->addResource(
          "/trelk/hosted_plugin" + path, [this](const LoopbackHttpServer::Request& request,
                                                LoopbackHttpServer::Response& response) {
            handle("http://127.0.0.1:" + std::to_string(server_->port()), request, response);
          });
    }
  }
  // Serves `path` as a device page: the handler gets devicePrefix (scheme and device host,
  // "trelk://device.example.test") + path and the query, as a browser of the product sends it.
  void addDevicePath(const std::string& path, const std::string& devicePrefix) {
    server_->addResource(path, [this, devicePrefix](const LoopbackHttpServer::Request& request,
                                                    LoopbackHttpServer::Response& response) {
      handle(devicePrefix, request, response);
    });
  }
  ~WebUiFront() {
    if (server_) server_->stop();
  }
  WebUiFront(const WebUiFront&) = delete;
  WebUiFront& operator=(const WebUiFront&) = delete;

  bool running() const { return static_cast<bool>(server_); }
  uint16_t port() const { return server_->port(); }
  // The front's URL of a path and query ("/get_name?x=1").
  std::string at(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + pathAndQuery;
  }
  // The hosted URL of a command path and query ("/help?x=1").
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/trelk/hosted_plugin" + pathAndQuery;
  }

 private:
  void handle(const std::string& prefix, const LoopbackHttpServer::Request& request,
              LoopbackHttpServer::Response& response) {
    std::string url = prefix + request.path;
    if (!request.query.empty()) url += "?" + request.query;
    const auto type = request.headers.find("content-type");
    ApiPostDataReceiver receiver("Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body,
                                 type == request.headers.end() ? std::string() : type->second,
                                 request.method == "POST");
    boost::shared_ptr<DataChunk> chunk;
    std::string mimeType;
    int result = 0;
    {
      MagicHandler handler(url, chunk, request.body.empty() ? nullptr : &receiver, session_, nullptr,
                           &request.headers);
      result = handler.handleRequest(mimeType);
    }
    if (result != MagicHandler::kAnswered) {
      response.status = result == MagicHandler::kNoCommand ? 404 : result == MagicHandler::kRefused ? 403 : 500;
      return;
    }
    response.headers["Content-Type"] = mimeType;
    if (chunk) response.body.assign(chunk->getBuffer(), chunk->getSize());
  }

  std::shared_ptr<SessionInterface> session_;
  std::shared_ptr<LoopbackHttpServer> server_;
};

}  // namespace test
}  // namespace trelk
