#include "util/trelk_io_cache.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "util/trelk_io_service.h"

namespace trelk {
namespace {

Json::Value entryOf(const Json::Value& dump, const std::string& name) {
  for (const Json::Value& e : dump) {
    if (e["name"].asString() == name) return e;
  }
  return Json::Value();
}

TEST(IoServiceRegistry, NullBeforeAnyPoolAndEmptyAfterAllAreGone) {
  if (!TrelkIoCache_DumpCacheAsJson().isNull()) GTEST_SKIP() << "a pool was made earlier in this process";
  std::ostringstream os;
  TrelkIoCache_PrintCache(os) << TrelkIoCachePrint();
  EXPECT_EQ(os.str(), "");
  { TrelkIoService pool("short"); }
  Json::Value dump = TrelkIoCache_DumpCacheAsJson();
  ASSERT_TRUE(dump.isArray());
  EXPECT_EQ(dump.size(), 0u);
}

TEST(IoServiceRegistry, JsonDumpFollowsThePools) {
  Json::Value before = TrelkIoCache_DumpCacheAsJson();
  auto pool = TrelkIoService::createStarted("json-pool", 2);
  Json::Value e = entryOf(TrelkIoCache_DumpCacheAsJson(), "json-pool");
  ASSERT_FALSE(e.isNull());
  EXPECT_TRUE(e["running_threads"].isUInt());
  EXPECT_EQ(e["running_threads"].asUInt(), 2u);
  EXPECT_EQ(e["max_threads"].asUInt(), 2u);
  pool->stop();
  e = entryOf(TrelkIoCache_DumpCacheAsJson(), "json-pool");
  EXPECT_EQ(e["running_threads"].asUInt(), 0u);
  EXPECT_EQ(e["max_threads"].asUInt(), 0u);
  pool.reset();
  EXPECT_TRUE(entryOf(TrelkIoCache_DumpCacheAsJson(), "json-pool").isNull());
  EXPECT_EQ(TrelkIoCache_RegisterIoService(nullptr, "x"), -1);
  TrelkIoCache_UnregisterIoService(nullptr);
}

TEST(IoServiceRegistry, TextDumpNameColumnFitsTheLongestName) {
  struct Case {
    std::vector<std::string> names;
    size_t width;
  };
  const Case cases[] = {{{"a", "TimerChannel io service"}, 23}, {{"a", "udpchannel"}, 10}};
  for (const Case& c : cases) {
    if (TrelkIoCache_DumpCacheAsJson().size() != 0) GTEST_SKIP() << "other pools are alive in this process";
    std::vector<std::unique_ptr<TrelkIoService>> pools;
    for (const std::string& n : c.names) pools.emplace_back(new TrelkIoService(n));
    pools[0]->start(1);
    std::ostringstream os;
    os << TrelkIoCachePrint();
    const std::string pad(c.width - 1, ' ');
    std::string expected = "IO SERVICES: 2\n" + std::string("Name") + std::string(c.width - 4, ' ') + "    running        max \n";
    EXPECT_EQ(os.str().substr(0, expected.size()), expected);
    EXPECT_NE(os.str().find("a" + pad + "          1          1 \n"), std::string::npos) << os.str();
    const std::string& other = c.names[1];
    EXPECT_NE(os.str().find(other + std::string(c.width - other.size(), ' ') + "          0          0 \n"),
              std::string::npos)
        << os.str();
    EXPECT_EQ(os.flags() & std::ios_base::adjustfield, std::ios_base::left);
  }
}

}  // namespace
}  // namespace trelk
