// Covers app/client/impl/magic/commands/history_commands.cpp.
#include <gtest/gtest.h>

#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/magic/commands/page_test_support.h"
#include "support/run_program.h"

namespace trelk {
namespace test {
namespace {

class HistoryCommandsTest : public ::testing::Test {
 protected:
  HistoryCommandsTest() {
    (void)Singleton<MagicHistory>::accessInstance(true);
    rig.provideSkinBundle();
  }
  ~HistoryCommandsTest() override { (void)Singleton<MagicHistory>::accessInstance(true); }

  MagicHistory& history() { return *Singleton<MagicHistory>::accessInstance(false); }
  std::string file() const { return inDir(rig.data, "data/history.txt"); }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(HistoryCommandsTest, ReadJsonpListsTheHostsOldestFirst) {
  EXPECT_EQ(rig.request("trelk://self/history_read_jsonp?callback=f").body, "f({ \"hosts\": [] })");
  history().visitHost("a");
  history().visitHost("b\"c");
  history().visitHost("d\\<e>");
  const auto answer = rig.request("trelk://self/history_read_jsonp?callback=f");
  EXPECT_EQ(answer.result, MagicHandler::kAnswered);
  EXPECT_EQ(answer.mimeType, "application/javascript");
  EXPECT_EQ(answer.body, "f({ \"hosts\": [\"a\", \"b\\\"c\", \"d\\\\\\u003ce\\u003e\"] })");
  // A JSON reader other than ours takes the inner text as written.
  std::string printed;
  ASSERT_EQ(runProgram({"python3", "-c",
                        "import json,sys\n"
                        "t=sys.stdin.read()\n"
                        "assert t.startswith('f(') and t.endswith(')')\n"
                        "print('|'.join(json.loads(t[2:-1])['hosts']))"},
                       answer.body, printed),
            0);
  EXPECT_EQ(printed, "a|b\"c|d\\<e>\n");
  EXPECT_EQ(rig.request("trelk://self/history_read_jsonp").body,
            "({ \"hosts\": [\"a\", \"b\\\"c\", \"d\\\\\\u003ce\\u003e\"] })");
}

TEST_F(HistoryCommandsTest, AddRecordsTheHostAndAnswersTheLogo) {
  const std::string logo = fileText(defaultSkinFile("images/logo.png"));
  ASSERT_FALSE(logo.empty());
  history().visitHost("first.example");
  const std::string before = fileText(file());

  auto answer = rig.request("trelk://self/history_add");
  EXPECT_EQ(answer.result, MagicHandler::kFailed);
  EXPECT_EQ(fileText(file()), before);

  struct Case {
    std::string query;
    std::string recorded;
  } cases[] = {
      {"host=dev.example", "first.example\ndev.example\n"},
      {"host=first.example", "dev.example\nfirst.example\n"},
      // A decoded line end would forge a second host: not recorded, the logo all the same.
      {"host=a%0Aforged.example", "dev.example\nfirst.example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    answer = rig.request("trelk://self/history_add?" + c.query);
    EXPECT_EQ(answer.result, MagicHandler::kAnswered);
    EXPECT_EQ(answer.mimeType, "image/png");
    EXPECT_EQ(answer.body, logo);
    EXPECT_EQ(fileText(file()), c.recorded);
  }
}

TEST_F(HistoryCommandsTest, PrivateModeRecordsNothingAndStillAnswersTheLogo) {
  setKey(configkey::enablePrivateMode, "1");
  for (const std::string url : {"trelk://self/history_add?host=secret.example", "trelk://self/history_add"}) {
    SCOPED_TRACE(url);
    const auto answer = rig.request(url);
    EXPECT_EQ(answer.result, MagicHandler::kAnswered);
    EXPECT_EQ(answer.body, fileText(defaultSkinFile("images/logo.png")));
  }
  EXPECT_EQ(fileText(file()), "");
  // Connections are still recorded, and the history still reads.
  history().visitHost("reached.example");
  EXPECT_EQ(rig.request("trelk://self/history_read_jsonp?callback=f").body, "f({ \"hosts\": [\"reached.example\"] })");
}

}  // namespace
}  // namespace test
}  // namespace trelk
