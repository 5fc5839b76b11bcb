// Covers app/client/impl/magic/commands/jsonp_answers.cpp and its callers: every JSONP command
// answers a request with a callback as script, so that a page's `<script src>` runs it under
// nosniff, and keeps its own type without one.
#include <gtest/gtest.h>

#include "app/client/impl/magic/magic_history.h"
#include "firmware/firmware_updater_service.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {
namespace {

class JsonpAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)Singleton<MagicHistory>::accessInstance(true);
    FirmwareUpdaterService::instance()->clear();
    rig.provideSkinBundle();
    int event = 0;
    ASSERT_TRUE(rig.session->login("u@x.y", "", event, false, nullptr, 0));
  }
  void TearDown() override {
    FirmwareUpdaterService::instance()->clear();
    (void)Singleton<MagicHistory>::accessInstance(true);
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(JsonpAnswersTest, ACallbackMakesTheAnswerScript) {
  const struct {
    const char* pathAndQuery;  // a callback is appended as "&callback=cb"
    const char* withoutCallback;
  } cases[] = {
      {"/history_read_jsonp?", "application/json"},
      {"/read_active_user_jsonp?", "application/json"},
      {"/read_user_settings_jsonp?", "application/json"},
      {"/read_homepage_jsonp?", "application/json"},
      {"/set_lang_jsonp?lang=de", "application/json"},
      {"/log_jsonp?level=debug&string=x", "application/json"},
      {"/install_skin?url=u", "application/json"},
      {"/check_for_update_jsonp?currentVersion=1&host=h", "application/json"},
      {"/poll_update_status_jsonp?", "application/json"},
      {"/perform_firmware_update?currentVersion=1&host=h&macAddr=x", "text/html"},
      {"/login/execute?email=guest", "text/html"},
  };
  for (const auto& c : cases) {
    const std::string url = std::string("trelk://self") + c.pathAndQuery;
    const auto plain = rig.request(url);
    EXPECT_EQ(plain.mimeType, c.withoutCallback) << c.pathAndQuery << ": " << plain.body;
    const auto script = rig.request(url + "&callback=cb");
    EXPECT_EQ(script.mimeType, "application/javascript") << c.pathAndQuery << ": " << script.body;
    EXPECT_EQ(script.body.compare(0, 3, "cb("), 0) << c.pathAndQuery << ": " << script.body;
    // A callback that is no script name is dropped: the answer is no script then.
    EXPECT_EQ(rig.request(url + "&callback=alert(1)//").mimeType, c.withoutCallback) << c.pathAndQuery;
  }
}

TEST_F(JsonpAnswersTest, TheHomePageAnswerWithACallbackIsScript) {
  const auto script = rig.request("trelk://self/set_home_page?url=http%3A%2F%2Fa.example%2F&callback=cb");
  EXPECT_EQ(script.mimeType, "application/javascript") << script.body;
  EXPECT_EQ(script.body.compare(0, 3, "cb("), 0) << script.body;
}

}  // namespace
}  // namespace test
}  // namespace trelk
