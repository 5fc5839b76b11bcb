#include "comm/fallback/fallback_connection_cache.h"

#include <sstream>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include "comm/fallback/fallback_connection_manager.h"

namespace trelk {
namespace {

class FakeRelay : public FallbackConnection {
 public:
  explicit FakeRelay(std::string name) : name_(std::move(name)) {}
  void asyncConnect(Handler) override {}
  void asyncSendPacket(const uint8_t*, size_t, Handler) override {}
  void asyncRecvPacket(uint8_t*, size_t, RecvHandler) override {}
  bool stop() override { return true; }
  bool close() override {
    ++closes;
    return true;
  }
  bool isOpen() const override { return false; }
  bool isClosed() const override { return false; }
  bool isReliable() const override { return false; }
  bool isMicroTcpFallback() const override { return false; }
  bool requiresKeepAlive() const override { return false; }
  TSI tsi() const override { return TSI{1, 2, 3}; }
  std::string name() const override { return name_; }
  Endpoint endpoint() const override { return Endpoint(); }
  Endpoint local() const override { return Endpoint(); }
  std::string stateString() const override { return "FB_DATA"; }
  ConnectionStats getConnectionStats() const override { return ConnectionStats{1, 20, 3, 40}; }
  int closes = 0;

 private:
  std::string name_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FallbackConnectionCache, EmptyDumps) {
  FallbackConnectionCache cache;
  std::ostringstream table, compact;
  cache.dump(table);
  cache.dumpCompact(compact);
  const auto lines = linesOf(table.str());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("FALLBACK CONNECTIONS: 0", lines[0]);
  EXPECT_EQ(
      "Host       type      #read          bytes     #write          bytes             ms  state "
      "local                     remote                    stream tsi",
      lines[1]);
  EXPECT_EQ("#FB;Host;type;#read;bytes;#write;bytes;ms;state;local;remote;stream tsi\n",
            compact.str());
  EXPECT_TRUE(cache.dumpAsJson().isArray());
  EXPECT_EQ(0u, cache.dumpAsJson().size());
}

TEST(FallbackConnectionCache, LongNameWidensTheHostColumn) {
  FallbackConnectionCache cache;
  FakeRelay relay(std::string(30, 'h'));
  ASSERT_TRUE(cache.registerFallback(&relay, true));
  EXPECT_FALSE(cache.registerFallback(nullptr, false));
  std::ostringstream table;
  cache.dump(table);
  const auto lines = linesOf(table.str());
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("FALLBACK CONNECTIONS: 1", lines[0]);
  EXPECT_EQ("Host" + std::string(27, ' ') + "type ", lines[1].substr(0, 36));
  EXPECT_EQ(std::string(30, 'h') + " HTTP          1             20          3             40 ",
            lines[2].substr(0, 88));
  EXPECT_NE(std::string::npos, lines[2].find("FB_DATA"));
  EXPECT_EQ("(1.2.3)", lines[2].substr(lines[2].size() - 7));
  const Json::Value json = cache.dumpAsJson();
  ASSERT_EQ(1u, json.size());
  EXPECT_EQ("HTTP", json[0]["type"].asString());
  EXPECT_EQ(20u, json[0]["readbytes"].asUInt());
  EXPECT_EQ(3u, json[0]["numwrite"].asUInt());
  cache.unregisterFallback(&relay);
  cache.unregisterFallback(nullptr);
  EXPECT_EQ(0u, cache.dumpAsJson().size());
}

TEST(FallbackConnectionCache, CompactLine) {
  FallbackConnectionCache cache;
  FakeRelay relay("r");
  ASSERT_TRUE(cache.registerFallback(&relay, false));
  std::ostringstream compact;
  cache.dumpCompact(compact);
  const auto lines = linesOf(compact.str());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0u, lines[1].find("FB;r;TCP;1;20;3;40;"));
  EXPECT_NE(std::string::npos, lines[1].find(";FB_DATA;;;(1.2.3)"));
}

TEST(FallbackConnectionCache, VisitorStopsWhenItSaysSo) {
  FallbackConnectionCache cache;
  FakeRelay a("a"), b("b"), c("c");
  for (FakeRelay* r : {&a, &b, &c}) ASSERT_TRUE(cache.registerFallback(r, false));
  struct TwoOnly : FallbackConnectionCacheVisitorI {
    int seen = 0;
    bool visit(const FallbackConnection*) override { return ++seen < 2; }
  } visitor;
  EXPECT_FALSE(cache.enumFallback(&visitor));
  EXPECT_EQ(2, visitor.seen);
  EXPECT_TRUE(cache.enumFallback(nullptr));
}

TEST(FallbackConnectionManager, ClosesOnlyWhatItHolds) {
  auto manager = FallbackConnectionManager::create();
  auto a = boost::make_shared<FakeRelay>("a");
  auto b = boost::make_shared<FakeRelay>("b");
  manager->add(a);
  manager->add(a);
  manager->add(b);
  EXPECT_EQ(2u, manager->size());
  manager->remove(b);
  manager->close(b);
  EXPECT_EQ(0, b->closes);
  manager->add(b);
  manager->close_all();
  EXPECT_EQ(1, a->closes);
  EXPECT_EQ(1, b->closes);
  EXPECT_EQ(0u, manager->size());
}

}  // namespace
}  // namespace trelk
