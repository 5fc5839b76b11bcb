/*
 * Runs whole connect attempts against a scripted loopback device and a discovery stub that each
 * test completes by hand. A test arms the device, creates the attempt, which passes its search
 * callback to the stub, then finishes the search and waits for the report. The report is a variant
 * whose index names the way taken, with errors at index 0. Many tests then wait a little longer,
 * since an attempt must report exactly once however it ends.
 */
#include "comm/local_connection/local_connection.h"

#include <gtest/gtest.h>

#include "framework/net/udp_socket.h"
#include "local_device.h"
#include "support/thread_registry.h"

namespace trelk::test {
namespace {

using namespace std::chrono_literals;
typedef Reports<LocalConnectionResult> AReports;

// A device that speaks both local ways.
struct BothWaysDevice {
  TestDevice device;
  PskResponder psk;
  bool silentVerify = false;
  bool silent = false;

  // Installs the answers; the settings above are taken from then on.
  void arm() {
    // Runs on the device's thread and keeps a pointer to this object, so silent, silentVerify and
    // the responder's fault must be set before arm() is called.
    device.setResponder([this](const Received& r, size_t) {
      const auto p = r.packet();
      Bytes answer;
      if (silent) {
      } else if (p->type() == LCPacketUtil::U_CONNECT) {
        // The data bytes read big-endian are 258, the server part that the unencrypted result must
        // carry.
        answer = notifyAnswer(LCPacketUtil::U_CONNECT, Header::FLAG_RESPONSE, p->tsi(), 1, Bytes{0, 0, 1, 2},
                              deviceCapability());
      } else if (p->type() == LCPacketUtil::U_CONNECT_PSK && !p->isException()) {
        // A U_CONNECT_PSK marked as exception is the client's abort and gets no answer. The device
        // still records it, because recording comes before the responder runs.
        answer = psk.answerConnect(r);
      } else if (p->type() == LCPacketUtil::U_VERIFY_PSK && !silentVerify) {
        answer = psk.answerVerify(r);
      }
      // Silence has to be an empty list. A list holding an empty answer would send a zero-length
      // datagram.
      return answer.empty() ? std::vector<Bytes>() : std::vector<Bytes>{answer};
    });
  }
};

class LocalConnectionTest : public LocalTest {
 protected:
  // Arms the device first, so no request can arrive before its answers are installed. Tests change
  // the settings of d_ before calling this.
  std::unique_ptr<LocalConnection> start(LocalConnectionOptions options) {
    d_.arm();
    return std::make_unique<LocalConnection>(options, reports_.callback(), stub_.starter());
  }
  LocalDiscoveredPeer peer(std::initializer_list<uint8_t> keys) { return discoveredDevice(d_.device.endpoint(), keys); }

  BothWaysDevice d_;
  DiscoveryStub stub_;
  AReports reports_;
};

TEST_F(LocalConnectionTest, ChoiceTable) {
  struct Case {
    bool key;
    bool key6;
    bool key4;
    size_t index;  // 0 error 36, 1 legacy, 2 unencrypted, 3 pre-shared key
  };
  // With a key, info key 6 decides: present gives the pre-shared-key way, absent gives the error
  // even when key 4 is there, so a caller with a key never falls back to an unencrypted connect.
  // Without a key, key 4 alone selects the unencrypted way and its absence gives legacy.
  const Case cases[] = {{true, true, true, 3},   {true, true, false, 3},  {true, false, true, 0},
                        {true, false, false, 0}, {false, true, true, 2},  {false, false, true, 2},
                        {false, true, false, 1}, {false, false, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.key << " key6 " << c.key6 << " key4 " << c.key4);
    // New objects for each row, so the request count and the reports start at zero.
    BothWaysDevice d;
    d.arm();
    DiscoveryStub stub;
    AReports reports;
    LocalConnection attempt(connectOptions(c.key, 300ms, 3), reports.callback(), stub.starter());
    LocalDiscoveredPeer found = discoveredDevice(d.device.endpoint(), {1, 2});
    // One value is filled so that comparing the info maps checks contents as well as keys.
    found.info[1] = "4.3.0";
    if (c.key6) found.info[6] = "";  // an empty value counts as present
    if (c.key4) found.info[4] = "";
    stub.finish(boost::system::error_code(), found);
    ASSERT_TRUE(reports.waitForCount(1));
    const LocalConnectionResult result = reports.first();
    ASSERT_EQ(c.index, result.index());
    switch (result.index()) {
      case 0:
        EXPECT_EQ(trelkError(TrelkErrc::kPskNotSupported), std::get<0>(result));
        // Absence can only be shown over a time span, so this waits 200 ms for a request that must
        // not come.
        EXPECT_FALSE(d.device.waitForCount(1, 200));  // no request
        break;
      case 1:
        EXPECT_EQ(d.device.endpoint(), std::get<1>(result).endpoint);
        EXPECT_TRUE(std::get<1>(result).info == found.info);
        EXPECT_EQ(0u, d.device.count());
        break;
      case 2:
        EXPECT_EQ(258u, std::get<2>(result).tsi.sp);
        EXPECT_EQ(found.info.size(), std::get<2>(result).info.size());
        break;
      case 3:
        // Here the server part comes from the header of the device's answer, not from NOTIFY data.
        EXPECT_EQ(DEVICE_PART, std::get<3>(result).tsi.sp);
        EXPECT_TRUE(std::get<3>(result).crypto);
        break;
    }
    expectNoSecondReport(reports, 100);
  }
}

TEST_F(LocalConnectionTest, DiscoveryPortIsTheGivenOneElseTheConfiguredOne) {
  {
    // Leaving this block destroys the attempt, which aborts the search. The stub then completes
    // with kDeviceNotFound, the error read below.
    auto attempt = start(connectOptions(false, 300ms, 3));
    EXPECT_EQ(DEVICE_NAME, stub_.id());
    EXPECT_EQ(5570, stub_.port());
  }
  EXPECT_EQ(trelkError(TrelkErrc::kDeviceNotFound), reports_.firstError());
  DiscoveryStub stub;
  AReports reports;
  d_.arm();
  LocalConnectionOptions options = connectOptions(false, 300ms, 3);
  options.port = 6000;
  LocalConnection attempt(options, reports.callback(), stub.starter());
  EXPECT_EQ(6000, stub.port());
  // The connect requests still go to the endpoint the device announced.
  stub.finish(boost::system::error_code(), peer({4}));
  EXPECT_EQ(boost::system::error_code(), reports.firstError());
  EXPECT_EQ(1u, d_.device.count());
}

TEST_F(LocalConnectionTest, WithoutAPortTheSearchGoesToTheSettingsDevicePort) {
  ConnectionSettings settings = ConnectionSettings::fromConfiguration();
  // Differs from the configured 5570, so the check shows that the supplied settings are used.
  settings.devicePort = 6123;
  d_.arm();
  LocalConnection attempt(connectOptions(false, 300ms, 3), reports_.callback(), stub_.starter(),
                          fixedSettings(settings));
  EXPECT_EQ(6123, stub_.port());
}

TEST_F(LocalConnectionTest, DeviceNotFoundIsReported) {
  auto attempt = start(connectOptions(true, 300ms, 3));
  stub_.finish(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer());
  EXPECT_EQ(trelkError(TrelkErrc::kDeviceNotFound), reports_.firstError());
  expectNoSecondReport(reports_);
}

TEST_F(LocalConnectionTest, AbortDuringDiscoveryGives16Once) {
  auto attempt = start(connectOptions(true, 300ms, 3));
  attempt->abort();
  // The second abort must change nothing: one report, and one abort passed on to the search.
  attempt->abort();
  EXPECT_EQ(trelkError(TrelkErrc::kDeviceNotFound), reports_.firstError());
  expectNoSecondReport(reports_);
  EXPECT_EQ(1, stub_.aborts());
}

TEST_F(LocalConnectionTest, DeviceFoundAfterTheAbortStartsNothing) {
  // The stub now keeps its callback when aborted, so the test can still deliver a found device
  // afterwards.
  stub_.completeOnAbort(false);
  auto attempt = start(connectOptions(false, 300ms, 3));
  attempt->abort();
  // The abort has to reach the search before the device is delivered. In the other order a connect
  // could start and send requests.
  ASSERT_TRUE(waitUntil([&] { return stub_.aborts() == 1; }, 5000));
  stub_.finish(boost::system::error_code(), peer({4}));
  // The search succeeded, so the error is kCanceled and not the kDeviceNotFound of an aborted
  // search.
  EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports_.firstError());
  expectNoSecondReport(reports_);
  EXPECT_EQ(0u, d_.device.count());
}

TEST_F(LocalConnectionTest, AbortDuringConnectGives18OnceAfterTheAbortMessage) {
  d_.silentVerify = true;
  // The long resend interval keeps a repeated U_VERIFY_PSK from arriving before the abort, which
  // would shift the datagram at index 2.
  auto attempt = start(connectOptions(true, 1000ms, 3));
  stub_.finish(boost::system::error_code(), peer({6}));
  ASSERT_TRUE(d_.device.waitForCount(2));  // U_CONNECT_PSK answered, U_VERIFY_PSK pending
  attempt->abort();
  EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports_.firstError());
  ASSERT_TRUE(d_.device.waitForCount(3));
  const auto abortMessage = d_.device.received()[2].packet();
  EXPECT_EQ(LCPacketUtil::U_CONNECT_PSK, abortMessage->type());
  EXPECT_TRUE(abortMessage->isException());
  EXPECT_EQ(CLIENT_PART, abortMessage->tsiCP());
  // The device part was learned from the first answer, so the abort message names the session the
  // device knows.
  EXPECT_EQ(DEVICE_PART, abortMessage->tsiSP());
  expectNoSecondReport(reports_);
}

TEST_F(LocalConnectionTest, AbortDuringUnencryptedConnectGives18) {
  // Without any answer the request stays pending, so the attempt is still connecting when it is
  // destroyed.
  d_.silent = true;
  auto attempt = start(connectOptions(false, 1000ms, 3));
  stub_.finish(boost::system::error_code(), peer({4}));
  ASSERT_TRUE(d_.device.waitForCount(1));
  attempt.reset();  // destroying the front is an abort
  EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports_.firstError());
  expectNoSecondReport(reports_);
}

TEST_F(LocalConnectionTest, NothingAfterTheResult) {
  auto attempt = start(connectOptions(true, 300ms, 3));
  stub_.finish(boost::system::error_code(), peer({6}));
  ASSERT_TRUE(reports_.waitForCount(1));
  ASSERT_EQ(3u, reports_.first().index());
  const size_t sent = d_.device.count();
  attempt->abort();
  attempt.reset();
  // Also gives stray datagrams 300 ms to arrive before the count is compared.
  expectNoSecondReport(reports_);
  EXPECT_EQ(sent, d_.device.count());
}

TEST_F(LocalConnectionTest, WithoutDiscoveryNothingIsFound) {
  d_.arm();
  // A null starter is accepted and reported as a device that was not found.
  LocalConnection attempt(connectOptions(false, 300ms, 3), reports_.callback(), nullptr);
  EXPECT_EQ(trelkError(TrelkErrc::kDeviceNotFound), reports_.firstError());
}

}  // namespace
}  // namespace trelk::test
