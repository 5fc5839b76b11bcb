// The actor framework's websocket channel reading and writing through a real client connection.
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "framework/automata_list.h"
#include "support/channel_fakes.h"
#include "framework/net/ws_channel_client.h"
#include "support/test_actors.h"
#include "support/ws_peer.h"
#include "support/ws_test_util.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"

namespace trelk {
namespace test {
namespace {

const AutomataId kActor('w', 2, 0);

TEST(WsChannelOverClientTest, MessagesGoOutAndComeBackThroughTheChannel) {
  ScopedConfigurationLocated located;
  ScopedCaptureLog log;
  TempDir dir;
  WsPeer server(dir, "server");
  ASSERT_TRUE(server.startServer());
  const std::string url = server.url();

  boost::shared_ptr<AutomataList> list = AutomataList::create("ws-over-client", 1);
  boost::shared_ptr<ProbeAutomata> actor = probe(kActor);
  ASSERT_TRUE(list->insertAutomata(actor));
  ASSERT_TRUE(list->start());
  auto factory = boost::make_shared<RecordingFactory>();
  factory->make = [](const std::string& bytes) {
    return boost::make_shared<NumberedMessage>(kActor, static_cast<int>(bytes.size()));
  };
  auto channel = WSChannelClient::create(list, factory);
  int err = -1;
  ASSERT_TRUE(channel->initialise(err));

  auto manager = WebsocketClientManager::create();
  ASSERT_TRUE(manager);
  auto connection = manager->createConnection(url);
  ASSERT_TRUE(connection);
  std::promise<boost::system::error_code> opened;
  auto done = opened.get_future();
  connection->asyncConnect([&opened](const boost::system::error_code& ec) { opened.set_value(ec); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_FALSE(done.get());

  channel->startReceiveMessages(connection);
  const trelk::Endpoint endpoint(connection, channel);
  const std::vector<std::string> messages = {"one", std::string("\x00\x01", 2), std::string(60000, 'z')};
  for (const std::string& m : messages) channel->sendMessage(endpoint, boost::make_shared<BytesMessage>(m));

  ASSERT_TRUE(waitUntil([&] { return actor->seen().size() == messages.size(); }, 10000));
  const auto calls = factory->calls();
  ASSERT_EQ(calls.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(calls[i].bytes, messages[i]);
    EXPECT_EQ(calls[i].from.websocketConnection(), boost::static_pointer_cast<WebsocketConnection>(connection));
  }
  EXPECT_EQ(actor->seen(), (std::vector<int>{3, 2, 60000}));

  // The manager's stop ends the channel's receive: the loop lets go of the channel.
  manager->stop();
  EXPECT_TRUE(waitUntil([&] { return channel.use_count() == 1; }, 10000));
  EXPECT_TRUE(server.waitFor("close 1 1001"));
  channel->close();
  list->stop();
  list->join();
}

}  // namespace
}  // namespace test
}  // namespace trelk
