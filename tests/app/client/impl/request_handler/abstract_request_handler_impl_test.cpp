// Covers app/client/impl/request_handler/abstract_request_handler_impl.cpp: its device-connection
// factory and wrapper, and the log line of a failed request.
#include "app/client/impl/request_handler/abstract_request_handler_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/utrelk/scripted_framing.h"
#include "app/client/impl/utrelk/utrelk_connection_factory.h"
#include "base/environment.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/temp_dir.h"
#include "support/test_session.h"
#include "util/data_chunk.h"

namespace trelk::test {
namespace {

// Checks the handler from both ends: what it builds from its session and from an established
// connection, and what it logs when a magic URL fails. The first test follows the session into the
// factory and a scripted device into the wrapper, then runs one exchange through it. The second
// drives handleUrl into a failure and reads the captured log.
TEST(RequestHandlerTest, FactoryAndWrapperOverTheSessionAndTheConnection) {
  auto session = std::make_shared<TestSession>();
  AbstractRequestHandlerImpl handler(session);
  const auto factory =
      std::dynamic_pointer_cast<UTrelkConnectionFactory>(handler.uTrelkConnectionFactory());
  ASSERT_NE(nullptr, factory);
  EXPECT_EQ(session, factory->session());

  // A connection that was not established passes through as null and is not wrapped.
  EXPECT_EQ(nullptr, AbstractRequestHandlerImpl::handleEstablishedRemoteConnection(nullptr));
  ScriptedDevice device;
  const auto wrapped =
      AbstractRequestHandlerImpl::handleEstablishedRemoteConnection(device.adapter);
  ASSERT_NE(nullptr, wrapped);
  EXPECT_EQ(device.adapter, wrapped->getConnection());
  // Exchanges run on the connection's framing.
  uint8_t buffer[16] = {0, 0, 0, 5};
  size_t replyLength = 0;
  int error = 0;
  int exception = 0;
  // The 16-byte buffer is both request and reply space; the 4 is the request's length, so four
  // bytes must reach the device.
  EXPECT_TRUE(
      wrapped->sendAndReceive(buffer, sizeof buffer, 4, replyLength, 1000, 100, error, exception))
      << error;
  ASSERT_EQ(1u, device.framing->requests().size());
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 5}), device.framing->requests()[0]);
}

// Values of session_key and password must be masked while the rest of the URL stays readable. The
// capture has to exist before the request, or the line would be missed.
TEST(RequestHandlerTest, AFailedRequestIsLoggedWithoutItsSecrets) {
  ScopedCaptureLog log;
  ScopedConfigurationLocated located;
  // No skin anywhere: the profile command finds no basestation and fails.
  TempDir data;
  TempDir resources;
  Environment::accessInstance(false)->setTrelkUserDataDir(data.str());
  Environment::accessInstance(false)->setStaticResourceDir(resources.str());
  AbstractRequestHandlerImpl handler(std::make_shared<TestSession>());
  boost::shared_ptr<DataChunk> chunk;
  std::string mime;
  const bool answered = handler.handleUrl(
      "trelk://self/install/execute?session_key=0123abcd&password=pw", "", "", false, chunk, mime);
  (void)Environment::accessInstance(true);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(log->waitFor(
      "Handling of magic URL trelk://self/install/execute?session_key=****&password=**** failed"));
  // Absence means something only after pending lines have been delivered, hence the flush before
  // the two checks.
  ASSERT_TRUE(log->flush());
  EXPECT_TRUE(log->absent("0123abcd"));
  EXPECT_TRUE(log->absent("=pw"));
}

}  // namespace
}  // namespace trelk::test
