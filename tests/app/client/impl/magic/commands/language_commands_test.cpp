// Covers the language and user settings commands (app/client/impl/magic/commands/language_commands.cpp,
// jsonp_answers.cpp), their registry rows and set_lang.tpt of the default skin.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "app/client/impl/magic/commands/command_answers.h"
#include "app/client/impl/magic/commands/language_commands.h"
#include "base/configuration.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/webui_rig.h"
#include "util/string_utils.h"
#include "util/topic/trelk_topic_service.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

namespace fs = boost::filesystem;

const char kTopic[] = "topicLangChanged";
// Published by the test after a request: everything the request published arrives before it.
const char kMarker[] = "--marker--";

class TopicRecorder : public ITrelkTopicListener {
 public:
  void receiveNotification(const std::string& topic, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (topic == kTopic) messages_.push_back(message);
    changed_.notify_all();
  }
  // The messages published before the marker, once the marker arrived; the marker is consumed.
  std::vector<std::string> untilMarker() {
    Singleton<TrelkTopicService>::accessInstance(false)->notify(kTopic, kMarker);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool arrived = changed_.wait_for(lock, std::chrono::seconds(10), [this] {
      return std::find(messages_.begin(), messages_.end(), kMarker) != messages_.end();
    });
    EXPECT_TRUE(arrived);
    std::vector<std::string> before;
    before.swap(messages_);
    if (!before.empty() && before.back() == kMarker) before.pop_back();
    return before;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

class LanguageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.provideSkinBundle();
    ASSERT_TRUE(Singleton<TrelkTopicService>::accessInstance(false)->subscribe(kTopic, recorder));
  }
  void TearDown() override {
    (void)Singleton<TrelkTopicService>::accessInstance(false)->unsubscribe(kTopic, recorder);
    Environment::accessInstance(false)->setSystemLanguage("");
  }
  fs::path file() const { return rig.data / "language.txt"; }
  std::string stored() const { return fileText(file().string()); }
  std::string setting() const { return Environment::accessInstance(false)->getLanguageSetting(); }
  // The text of the page's element of that id.
  static std::string element(const std::string& page, const std::string& id) {
    const std::string open = "<span id=\"" + id + "\">";
    const size_t at = page.find(open);
    if (at == std::string::npos) return "(missing)";
    const size_t from = at + open.size();
    return page.substr(from, page.find("</span>", from) - from);
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
  boost::shared_ptr<TopicRecorder> recorder = boost::make_shared<TopicRecorder>();
};

TEST_F(LanguageCommandsTest, SetLangStoresPublishesAndThePageAndSettingsShowIt) {
  const auto page = rig.request("trelk://self/set_lang?lang=de");
  ASSERT_EQ(page.result, 1);
  EXPECT_EQ(page.mimeType, "text/html");
  EXPECT_EQ(stored(), "de");
  EXPECT_EQ(recorder->untilMarker(), (std::vector<std::string>{"de"}));
  EXPECT_EQ(element(page.body, "lang"), "de") << page.body;
  EXPECT_EQ(element(page.body, "user_lang"), "de") << page.body;
  const auto settings = rig.request("trelk://self/read_user_settings_jsonp?callback=f");
  EXPECT_EQ(settings.result, 1);
  EXPECT_EQ(settings.mimeType, "application/javascript");
  EXPECT_EQ(settings.body, "f({ \"language\": \"de\" })");
  EXPECT_EQ(jsonpValue(settings.body, "f")["language"].asString(), "de");
}

TEST_F(LanguageCommandsTest, ValuesAreStoredByteForByteAndSystemDeletes) {
  Environment::accessInstance(false)->setSystemLanguage("fr");
  const struct {
    const char* query;
    bool fileLeft;
    const char* content;
    const char* setting;
  } cases[] = {
      {"de", true, "de", "de"},
      {"System", true, "System", "System"},
      {"de%20fr", true, "de fr", "de"},
      {"+de+fr%0A", true, " de fr\n", "de"},
      {"", true, "", "fr"},
      {"system", false, "", "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    writeFile(file().string(), "old");
    const auto page = rig.request(std::string("trelk://self/set_lang?lang=") + c.query);
    EXPECT_EQ(page.result, 1);
    EXPECT_EQ(fs::exists(file()), c.fileLeft);
    if (c.fileLeft) {
      EXPECT_EQ(stored(), c.content);
      EXPECT_EQ(recorder->untilMarker(), (std::vector<std::string>{c.content}));
    } else {
      EXPECT_TRUE(recorder->untilMarker().empty());
    }
    EXPECT_EQ(setting(), c.setting);
    EXPECT_EQ(element(page.body, "user_lang"), c.setting);
  }
  // Only the file itself: nothing else appears in the user data directory.
  for (fs::directory_iterator it(rig.data.path()), end; it != end; ++it) {
    EXPECT_NE(it->path().filename().string().find("language.txt."), 0u) << it->path();
  }
}

TEST_F(LanguageCommandsTest, SystemRemovesAFolderAndAMissingFileQuietly) {
  fs::create_directories(file() / "inner");
  writeFile((file() / "inner" / "x").string(), "x");
  EXPECT_EQ(rig.request("trelk://self/set_lang?lang=system").result, 1);
  EXPECT_FALSE(fs::exists(file()));
  ScopedCaptureLog log;
  const auto page = rig.request("trelk://self/set_lang?lang=system");
  EXPECT_EQ(page.result, 1);
  EXPECT_NE(page.body.find("Language set"), std::string::npos);
  ASSERT_TRUE(log->flush());
  EXPECT_TRUE(log->absent("Could not write language file"));
  EXPECT_TRUE(recorder->untilMarker().empty());
}

TEST_F(LanguageCommandsTest, ABlockedWriteStillPublishesAndKeepsTheOldSetting) {
  Environment::accessInstance(false)->setSystemLanguage("fr");
  fs::create_directories(file() / "inner");
  ScopedCaptureLog log;
  const auto page = rig.request("trelk://self/set_lang?lang=de");
  EXPECT_EQ(page.result, 1);
  EXPECT_EQ(recorder->untilMarker(), (std::vector<std::string>{"de"}));
  EXPECT_EQ(element(page.body, "user_lang"), "fr");
  EXPECT_EQ(element(page.body, "lang"), "de");
  EXPECT_TRUE(log->waitFor("Could not write language file: "));
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
}

TEST_F(LanguageCommandsTest, MissingLangAndTheJsonpForm) {
  writeFile(file().string(), "old");
  const auto missing = rig.request("trelk://self/set_lang");
  EXPECT_EQ(missing.result, 1);
  EXPECT_NE(missing.body.find("(2000002)"), std::string::npos) << missing.body;
  EXPECT_NE(missing.body.find("lang"), std::string::npos);
  EXPECT_EQ(stored(), "old");
  EXPECT_TRUE(recorder->untilMarker().empty());

  const auto bare = rig.request("trelk://self/set_lang_jsonp");
  EXPECT_EQ(bare.result, 1);
  EXPECT_EQ(bare.mimeType, "application/json");
  EXPECT_EQ(bare.body, "({})");
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(recorder->untilMarker(), (std::vector<std::string>{""}));

  const auto named = rig.request("trelk://self/set_lang_jsonp?lang=sv&callback=cb");
  EXPECT_EQ(named.body, "cb({})");
  EXPECT_EQ(stored(), "sv");
}

TEST_F(LanguageCommandsTest, QuotesBackslashesAndMarkupComeOutEscaped) {
  (void)rig.request("trelk://self/set_lang?lang=a%22b%5Cc%3C");
  EXPECT_EQ(stored(), "a\"b\\c<");
  const auto settings = rig.request("trelk://self/read_user_settings_jsonp?callback=f");
  EXPECT_EQ(settings.body, "f({ \"language\": \"a\\\"b\\\\c\\u003c\" })");
  EXPECT_EQ(jsonpValue(settings.body, "f")["language"].asString(), "a\"b\\c<");

  int event = 0;
  ASSERT_TRUE(rig.session->login("u\"s\\er@x.y", "", event, false, nullptr, 0));
  const auto user = rig.request("trelk://self/read_active_user_jsonp?callback=g");
  EXPECT_EQ(user.body, "g({ \"email\": \"u\\\"s\\\\er@x.y\" })");
  EXPECT_EQ(jsonpValue(user.body, "g")["email"].asString(), "u\"s\\er@x.y");
}

TEST_F(LanguageCommandsTest, ActiveUserNeedsALogin) {
  const auto out = rig.request("trelk://self/read_active_user_jsonp?callback=f");
  EXPECT_EQ(out.result, 3);
  EXPECT_EQ(out.body, "");
  int event = 0;
  ASSERT_TRUE(rig.session->login("first@x.y", "", event, false, nullptr, 0));
  ASSERT_TRUE(rig.session->login("last@x.y", "", event, true, nullptr, 0));
  const auto in = rig.request("trelk://self/read_active_user_jsonp?callback=f");
  EXPECT_EQ(in.result, 1);
  EXPECT_EQ(in.mimeType, "application/javascript");
  EXPECT_EQ(in.body, "f({ \"email\": \"last@x.y\" })");
  // Without a session at all: no answer either.
  auto made = rig.context("trelk://self/read_active_user_jsonp", nullptr);
  EXPECT_FALSE(ReadActiveUserJson().execute(*made->ctx));
  EXPECT_EQ(made->mime(), "(none)");
}

TEST_F(LanguageCommandsTest, PrivateModeChangesNothing) {
  ASSERT_TRUE(ConfigurationAccess::impl().item(configkey::enablePrivateMode).setFromString("true"));
  EXPECT_EQ(rig.request("trelk://self/set_lang?lang=de").result, 1);
  EXPECT_EQ(stored(), "de");
  EXPECT_EQ(rig.request("trelk://self/read_user_settings_jsonp").body, "({ \"language\": \"de\" })");
  EXPECT_EQ(rig.request("trelk://self/set_lang_jsonp?lang=sv").body, "({})");
  EXPECT_EQ(stored(), "sv");
  EXPECT_EQ(recorder->untilMarker(), (std::vector<std::string>{"de", "sv"}));
}

TEST_F(LanguageCommandsTest, WithoutAUserDataDirectoryNothingIsStoredOrPublished) {
  writeFile((rig.data / "plain").string(), "");
  Environment::accessInstance(false)->setTrelkUserDataDir((rig.data / "plain" / "below").string());
  for (const char* url : {"trelk://self/set_lang?lang=de", "trelk://self/set_lang_jsonp?lang=de&callback=f"}) {
    const auto answer = rig.request(url);
    EXPECT_EQ(answer.result, 3) << url;
    EXPECT_EQ(answer.body, "") << url;
  }
  EXPECT_TRUE(recorder->untilMarker().empty());
  EXPECT_EQ(rig.request("trelk://self/read_user_settings_jsonp?callback=f").body, "f({ \"language\": \"en\" })");
}

TEST(LanguageRegistryTest, RowsOfTheLanguageAndSettingsCommands) {
  WebUiRig rig;
  expectRegistered({
      {"/set_lang", "Set language", "set_lang.tpt", true, {"lang"}},
      {"/set_lang_jsonp", "Set language using jsonp", "", true, {}},
      {"/read_user_settings_jsonp", "Returns json object with 'hosts' array", "", true, {}},
      {"/read_active_user_jsonp", "Returns json object with homepage", "", true, {}},
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk
