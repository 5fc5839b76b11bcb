// Requests against the STUN servers the system ships (stund from stun-server, coturn's
// turnserver in STUN-only mode), each listening on 127.0.0.1 and 127.0.0.2 with two ports the
// test picks.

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
#include "util/stun/stun_server_process.h"
#include "util/stun/stun_test_peer.h"
#include "util/stun/stun_utils.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

const ServerKind kStund = stundKind();
const ServerKind kTurnserver = turnserverKind();

class StunServerTest : public StunFixture, public ::testing::WithParamInterface<ServerKind> {
 protected:
  void SetUp() override {
    const ServerKind& kind = GetParam();
    if (access(kind.binary, X_OK) != 0) GTEST_SKIP() << kind.binary << " missing: install " << kind.package;
    // A port taken between asking and binding makes the server fail: try again with others.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      server_.stop();
      std::tie(primary_, other_) = freePorts();
      ServerAddresses at;
      at.port = primary_;
      at.otherPort = other_;
      ASSERT_TRUE(server_.start(kind.args(at, dir_.str()), (dir_ / "server.log").string()));
      TestUdp probe;
      ready_ = waitStunReady(server_, at, probe);
    }
    ASSERT_TRUE(ready_) << GetParam().name << " did not answer on all four addresses; see its log";
  }
  void TearDown() override {
    StunFixture::TearDown();
    server_.stop();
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
