// Covers the connection limits of util/loopback_http_server.cpp: the cap, the header time-out and
// the wait after a failed accept, under a descriptor limit of a server process of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/configuration_access.h"
#include "support/file_text.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/thread_registry.h"  // waitUntil
#include "util/loopback_http_server.h"

namespace trelk {
namespace {

using boost::asio::ip::tcp;
namespace fs = boost::filesystem;

// Set for the server process: the folder where it writes its port and waits for "done".
const char kChildDir[] = "TRELK_HTTP_FLOOD_DIR";
// The server process's descriptors: the runtime's own, the cap's and a few to spare.
constexpr int kDescriptorLimit = 256;
constexpr size_t kFloodConnections = 600;

const char* childDir() { return std::getenv(kChildDir); }

// The server side, run only as the process the flood test starts.
TEST(LoopbackHttpServerFloodServer, ServesUntilDone) {
  if (childDir() == nullptr) GTEST_SKIP() << "runs only in the process of LoopbackHttpServerLimits";
  const std::string dir = childDir();
  test::ScopedConfigurationLocated located;
  LoopbackHttpServer::Limits limits;
  limits.maxConnections = 16;
  limits.headerTimeout = std::chrono::milliseconds(500);
  limits.idleTimeout = std::chrono::seconds(2);
  limits.acceptRetryDelay = std::chrono::milliseconds(50);
  boost::system::error_code ec;
  const auto server = LoopbackHttpServer::start("FloodTest", 0, 2, limits, ec);
  ASSERT_TRUE(server) << ec.message();
  // Another socket of the process, made while the flood holds the server.
  server->addResource("/check", [](const LoopbackHttpServer::Request&, LoopbackHttpServer::Response& r) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    r.body = fd >= 0 ? "socket ok" : "no socket";
    if (fd >= 0) ::close(fd);
  });
  test::writeFile(dir + "/port.tmp", std::to_string(server->port()));
  fs::rename(dir + "/port.tmp", dir + "/port");
  EXPECT_TRUE(test::waitUntil([&] { return fs::exists(dir + "/done"); }, 60000));
}

std::string exe() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// One request on a new connection; the answer, or empty when the server closed without one or
// did not answer within a second.
std::string request(uint16_t port, const std::string& path) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::string();
  const timeval wait{1, 0};
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  boost::asio::write(socket, boost::asio::buffer("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                     ec);
  std::string answer;
  char buffer[4096];
  while (!ec) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

TEST(LoopbackHttpServerLimits, ASlowConnectionFloodLeavesRoomForARequestAndOtherSockets) {
  if (childDir() != nullptr) GTEST_SKIP() << "the server process runs the server side only";
  test::TempDir dir;
  test::ServerProcess server;
  ASSERT_TRUE(server.start({"prlimit", "--nofile=" + std::to_string(kDescriptorLimit), "env",
                            std::string(kChildDir) + "=" + dir.str(), exe(),
                            "--gtest_filter=LoopbackHttpServerFloodServer.*"},
                           dir.str() + "/server.out"));
  const std::string portFile = dir.str() + "/port";
  ASSERT_TRUE(test::waitUntil([&] { return !server.running() || fs::exists(portFile); }, 30000))
      << test::fileText(dir.str() + "/server.out");
  ASSERT_TRUE(fs::exists(portFile)) << test::fileText(dir.str() + "/server.out");
  const uint16_t port = static_cast<uint16_t>(std::stoi(test::fileText(portFile)));

  // More connections than the server has descriptors, each with half a header, held open.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> flood;
  for (size_t i = 0; i < kFloodConnections; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    socket->connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    boost::asio::write(*socket, boost::asio::buffer(std::string("GET /check HTTP/1.1\r\nHost: x\r\n")), ec);
    flood.push_back(std::move(socket));
  }
  std::string answer;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        answer = request(port, "/check");
        return !answer.empty();
      },
      15000));
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("socket ok"), std::string::npos) << answer;
  test::writeFile(dir.str() + "/done", "");
  EXPECT_TRUE(test::waitUntil([&] { return !server.running(); }, 10000));
  const std::string out = test::fileText(dir.str() + "/server.out");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  // Nor did a sanitizer of the server's build find a fault there.
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARNING: ThreadSanitizer"), std::string::npos) << out;
}

}  // namespace
}  // namespace trelk
