// Covers util/loopback_http_server.cpp.
#include "util/loopback_http_server.h"

#include <atomic>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/configuration_access.h"

namespace trelk {
namespace {

using boost::asio::ip::tcp;

// Sends raw request bytes and reads until the server closes the connection.
std::string exchange(uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  char buffer[4096];
  for (;;) {
    const size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec) break;
    answer.append(buffer, n);
  }
  return answer;
}

class LoopbackHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::system::error_code ec;
    server = LoopbackHttpServer::start("HttpTest", 0, 2, ec);
    ASSERT_TRUE(server) << ec.message();
    server->addResource("/echo", [this](const LoopbackHttpServer::Request& q, LoopbackHttpServer::Response& r) {
      ++calls;
      r.status = 200;
      r.headers["X-Method"] = q.method;
      r.body = q.path + "|" + q.query + "|" + q.body + "|" + (q.headers.count("x-name") ? q.headers.at("x-name") : "");
    });
  }

  test::ScopedConfigurationLocated located;
  std::shared_ptr<LoopbackHttpServer> server;
  std::atomic<int> calls{0};
};

TEST_F(LoopbackHttpServerTest, ServesExactPathsWithTheirQueryAndBody) {
  const std::string answer = exchange(server->port(),
                                      "POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nX-Name: v\r\nContent-Length: 3\r\n"
                                      "Connection: close\r\n\r\nabc");
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(std::string::npos, answer.find("X-Method: POST\r\n"));
  EXPECT_NE(std::string::npos, answer.find("Content-Length: 15\r\n"));
  EXPECT_NE(std::string::npos, answer.find("\r\n\r\n/echo|a=1|abc|v"));
}

TEST_F(LoopbackHttpServerTest, OtherPathsAreNotFound) {
  for (const char* target : {"/", "/echo/", "/ech", "/echo/x"}) {
    const std::string answer =
        exchange(server->port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(0u, answer.find("HTTP/1.1 404 Not Found\r\n")) << target;
  }
  EXPECT_EQ(0, calls);
}

TEST_F(LoopbackHttpServerTest, KeepsAConnectionForSeveralRequests) {
  const std::string one = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answer = exchange(server->port(), one + one + "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  for (size_t at = answer.find("HTTP/1.1 200"); at != std::string::npos; at = answer.find("HTTP/1.1 200", at + 1)) ++count;
  EXPECT_EQ(3u, count);
  EXPECT_EQ(3, calls);
}

TEST_F(LoopbackHttpServerTest, OversizedRequestsAreRefused) {
  const std::string big(LoopbackHttpServer::kMaxHeaderBytes + 10, 'a');
  const std::string answer = exchange(server->port(), "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  EXPECT_EQ(0u, answer.find("HTTP/1.1 413")) << answer.substr(0, 40);
  const std::string body = exchange(server->port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                        std::to_string(LoopbackHttpServer::kMaxBodyBytes + 1) + "\r\n\r\n");
  EXPECT_EQ(0u, body.find("HTTP/1.1 413")) << body.substr(0, 40);
  EXPECT_EQ(0, calls);
  // Garbage ends the connection without a handler call.
  EXPECT_TRUE(exchange(server->port(), "\x01\x02 nonsense\r\n\r\n").empty());
  EXPECT_EQ(0, calls);
}

TEST_F(LoopbackHttpServerTest, APortInUseIsReported) {
  boost::system::error_code ec;
  EXPECT_FALSE(LoopbackHttpServer::start("HttpTest2", server->port(), 1, ec));
  EXPECT_EQ(boost::asio::error::address_in_use, ec);
}

TEST_F(LoopbackHttpServerTest, StopClosesOpenConnectionsAndTheListener) {
  boost::asio::io_context io;
  tcp::socket idle(io);
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  const uint16_t port = server->port();
  server->stop();
  server->stop();
  // The idle connection was closed by the server.
  char byte;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  tcp::socket late(io);
  late.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace trelk
