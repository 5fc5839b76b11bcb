// Requests against the STUN servers the system ships (stund from stun-server, coturn's
// turnserver in STUN-only mode), each listening on 127.0.0.1 and 127.0.0.2 with two ports the
// test picks.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "support/configuration_access.h"
#include "support/temp_dir.h"
#include "support/thread_registry.h"  // waitUntil
#include "util/stun/retransmitable_stun_request.h"
#include "util/stun/stun_test_peer.h"
#include "util/stun/stun_utils.h"

extern char** environ;

namespace trelk {
namespace stun {
namespace test {
namespace {

// A server process started and stopped by its pid; its output goes to a file.
class ServerProcess {
 public:
  ~ServerProcess() { stop(); }
  bool start(const std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, up to 5 s for the exit, then SIGKILL.
  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!trelk::test::waitUntil([this] { return !running(); }, 5000)) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct ServerKind {
  const char* name;
  const char* binary;
  const char* package;
  std::function<std::vector<std::string>(uint16_t primary, uint16_t other, const std::string& dir)> args;
  uint16_t changedAttribute;  // the attribute that carries the other address
};

void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }

const ServerKind kStund{"stund", "/usr/sbin/stund", "stun-server",
                        [](uint16_t p, uint16_t o, const std::string&) {
                          return std::vector<std::string>{"/usr/sbin/stund", "-h", "127.0.0.1", "-a", "127.0.0.2",
                                                          "-p", std::to_string(p), "-o", std::to_string(o)};
                        },
                        attr::CHANGED_ADDRESS};
const ServerKind kTurnserver{"turnserver", "/usr/bin/turnserver", "coturn",
                             [](uint16_t p, uint16_t o, const std::string& dir) {
                               return std::vector<std::string>{
                                   "/usr/bin/turnserver", "-n", "--stun-only", "--no-cli",
                                   "-L", "127.0.0.1", "-L", "127.0.0.2",
                                   "--listening-port", std::to_string(p), "--alt-listening-port", std::to_string(o),
                                   "--no-tcp", "--no-tls", "--no-dtls", "--no-tcp-relay", "--relay-threads", "1",
                                   "--userdb", dir + "/turndb", "--log-file", "stdout", "--simple-log"};
                             },
                             attr::OTHER_ADDRESS};

// Two UDP ports free on every address at the moment of asking.
std::pair<uint16_t, uint16_t> freePorts() {
  boost::asio::io_service io;
  udp::socket a(io, udp::endpoint(udp::v4(), 0)), b(io, udp::endpoint(udp::v4(), 0));
  return {a.local_endpoint().port(), b.local_endpoint().port()};
}

class StunServerTest : public StunFixture, public ::testing::WithParamInterface<ServerKind> {
 protected:
  void SetUp() override {
    const ServerKind& kind = GetParam();
    if (access(kind.binary, X_OK) != 0) GTEST_SKIP() << kind.binary << " missing: install " << kind.package;
    // A port taken between asking and binding makes the server fail: try again with others.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      server_.stop();
      std::tie(primary_, other_) = freePorts();
      ASSERT_TRUE(server_.start(kind.args(primary_, other_, dir_.str()), (dir_ / "server.log").string()));
      ready_ = waitReady();
    }
    ASSERT_TRUE(ready_) << GetParam().name << " did not answer on all four addresses; see its log";
  }
  void TearDown() override {
    StunFixture::TearDown();
    server_.stop();
  }

  // Every address and port answers a Binding Request, within 10 s.
  bool waitReady() {
    TestUdp probe;
    for (const udp::endpoint& to : {at("127.0.0.1", primary_), at("127.0.0.1", other_), at("127.0.0.2", primary_),
                                    at("127.0.0.2", other_)}) {
      const bool answered = trelk::test::waitUntil(
          [&] {
            if (!server_.running()) return true;
            probe.send(StunMessageBindingRequest::create(false, false), to);
            StunMessage m;
            udp::endpoint from;
            return probe.receiveMessage(m, from, 100);
          },
          10000);
      if (!answered || !server_.running()) return false;
    }
    return true;
  }

  trelk::test::TempDir dir_;
  ServerProcess server_;
  uint16_t primary_ = 0, other_ = 0;
  bool ready_ = false;
};

TEST_P(StunServerTest, ChangeFlagsAreAnsweredFromTheirAddresses) {
  auto socket = makeSocket();
  const udp::endpoint mapped = loopbackOf(*socket);
  struct Case {
    bool changePort, changeIp;
    udp::endpoint from;
  };
  const Case cases[] = {{false, false, at("127.0.0.1", primary_)},
                        {true, false, at("127.0.0.1", other_)},
                        {false, true, at("127.0.0.2", primary_)},
                        {true, true, at("127.0.0.2", other_)}};
  Recorder recorders[4];
  StunMessage requests[4];
  for (int i = 0; i < 4; ++i) {
    requests[i] = StunMessageBindingRequest::create(cases[i].changePort, cases[i].changeIp);
    RetransmitableStunRequest::create(socket, at("127.0.0.1", primary_), requests[i], recorders[i].handler(),
                                      std::make_shared<DefaultRetransmissionPolicy>());
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(::testing::Message() << "change port " << cases[i].changePort << ", change ip " << cases[i].changeIp);
    ASSERT_TRUE(recorders[i].waitFor(1, 10000));
    const Call c = recorders[i].calls().at(0);
    ASSERT_FALSE(c.ec) << c.ec.message();
    ASSERT_TRUE(c.answer);
    const StunMessage& answer = c.answer->second;
    EXPECT_EQ(c.answer->first, cases[i].from);
    EXPECT_EQ(answer.type, kBindingSuccessResponse);
    EXPECT_EQ(answer.transactionId, requests[i].transactionId);
    EXPECT_EQ(StunUtils::getMappedAddress(answer), mapped);
    EXPECT_EQ(StunUtils::getXorMappedAddress(answer), mapped);
    EXPECT_EQ(StunUtils::getChangedAddress(answer), at("127.0.0.2", other_));
    EXPECT_TRUE(answer.findAttribute(GetParam().changedAttribute));
    if (GetParam().changedAttribute == attr::OTHER_ADDRESS) {
      EXPECT_FALSE(answer.findAttribute(attr::CHANGED_ADDRESS));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, StunServerTest, ::testing::Values(kStund, kTurnserver),
                         [](const ::testing::TestParamInfo<ServerKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk
