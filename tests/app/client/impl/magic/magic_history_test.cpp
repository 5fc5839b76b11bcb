// Covers app/client/impl/magic/magic_history.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <boost/make_shared.hpp>

#include "app/client/impl/magic/magic_history.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/thread_registry.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {
namespace {

// Checks the list of visited hosts through its calls, its file and topic notifications. The
// history is a singleton that outlives a test unless dropped, so the fixture destroys it before
// and after each one. The file under the rig's data directory survives that destruction, and a new
// instance reads its hosts back from there. Tests therefore compare both the list in memory and
// the file's exact text.
class MagicHistoryTest : public ::testing::Test {
 protected:
  MagicHistoryTest() { (void)Singleton<MagicHistory>::accessInstance(true); }
  // Runs before the rig member is destroyed, so the history goes away while the rig it was used
  // with still exists.
  ~MagicHistoryTest() override { (void)Singleton<MagicHistory>::accessInstance(true); }

  // Looked up on each call and not kept, since a test may destroy the instance and go on with a
  // new one.
  MagicHistory& history() { return *Singleton<MagicHistory>::accessInstance(false); }
  std::string file() const { return inDir(rig.data, "data/history.txt"); }
  std::vector<std::string> all() {
    std::vector<std::string> hosts;
    history().allHosts(hosts);
    return hosts;
  }

  WebUiRig rig;
};

// The upper bound is excluded: numbered("h", 1, 101) gives h1 to h100, which is 100 hosts.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> hosts;
  for (int i = from; i < to; ++i) hosts.push_back(prefix + std::to_string(i));
  return hosts;
}

// Builds the file's expected text: oldest host first, with a newline after each, the last
// included.
std::string lines(const std::vector<std::string>& hosts) {
  std::string text;
  for (const auto& h : hosts) text += h + "\n";
  return text;
}

TEST_F(MagicHistoryTest, KeepsTheHundredMostRecentAndMovesARevisitToTheEnd) {
  // Visits h0 to h100, one more than the limit, so h0 is the one dropped.
  for (const auto& host : numbered("h", 0, 101)) history().visitHost(host);
  EXPECT_EQ(fileText(file()), lines(numbered("h", 1, 101)));
  history().visitHost("h50");
  std::vector<std::string> expected = numbered("h", 1, 101);
  expected.erase(std::find(expected.begin(), expected.end(), "h50"));
  expected.push_back("h50");
  EXPECT_EQ(all(), expected);
  EXPECT_EQ(fileText(file()), lines(expected));
}

TEST_F(MagicHistoryTest, AnUntidyFileReadsCleanAndIsRewrittenClean) {
  boost::filesystem::create_directories(rig.data / "data");
  // Carriage returns, spaces and tabs around a host are trimmed and blank lines skipped. The
  // second a and b are dropped and the first ones keep their places. The final d counts although
  // no newline follows it.
  writeFile(file(), "a\r\n  b \t\r\n\r\n\na\nc\r\n b\n  \nd");
  EXPECT_EQ(all(), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Reading alone is not what the test relies on for the rewrite: it is this visit that writes the
  // whole tidied list back.
  history().visitHost("e");
  EXPECT_EQ(fileText(file()), "a\nb\nc\nd\ne\n");
}

TEST_F(MagicHistoryTest, LastHostsAppendsMostRecentFirst) {
  for (const auto& host : {"a", "b", "c"}) history().visitHost(host);
  struct Case {
    size_t count;
    std::vector<std::string> expected;
  } cases[] = {
      {2, {"kept", "c", "b"}},
      {10, {"kept", "c", "b", "a"}},
      {0, {"kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // The entry already present must stay in front, which shows that lastHosts appends and does
    // not clear. A count above the number of hosts gives them all.
    std::vector<std::string> hosts = {"kept"};
    history().lastHosts(hosts, c.count);
    EXPECT_EQ(hosts, c.expected);
  }
}

TEST_F(MagicHistoryTest, AHostHoldingAControlByteIsNotRecorded) {
  ScopedCaptureLog log;
  history().visitHost("a");
  // The explicit length 3 keeps the zero byte inside the string; without it the literal would end
  // after b.
  for (const std::string& host : std::vector<std::string>{"b\nforged", "b\rforged", std::string("b\0c", 3), "tab\there"}) {
    history().visitHost(host);
  }
  EXPECT_EQ(fileText(file()), "a\n");
  EXPECT_TRUE(log->waitFor("Not recording a host holding a control character: b\\nforged"));
  ASSERT_TRUE(log->flush());
  for (const auto& line : log->lines()) EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
}

// Counts deliveries so that a test can wait for one. The counter is atomic because a notification
// may arrive on another thread while the test polls it.
class SeenListener : public ITrelkTopicListener {
 public:
  void receiveNotification(const std::string&, const std::string&) override { ++count_; }
  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
};

TEST_F(MagicHistoryTest, ATopicNotificationRecordsItsHost) {
  history().listenForConnects();
  auto* topics = Singleton<TrelkTopicService>::accessInstance(false);
  topics->notify("otherTopic", "ignored");
  topics->notify(MagicHistoryImpl::kTopic, "reached.example");
  EXPECT_TRUE(waitUntil([&] { return all() == std::vector<std::string>{"reached.example"}; }, 5000));
  // Once destroyed, the history no longer listens: a notification delivered meanwhile (seen by a
  // listener of the test's) records nothing.
  (void)Singleton<MagicHistory>::accessInstance(true);
  auto seen = boost::make_shared<SeenListener>();
  topics->subscribe(MagicHistoryImpl::kTopic, seen);
  topics->notify(MagicHistoryImpl::kTopic, "late.example");
  // Waits until the notification has been delivered; checking sooner could pass merely because it
  // was still on its way.
  EXPECT_TRUE(waitUntil([&] { return seen->count() == 1; }, 5000));
  topics->unsubscribe(MagicHistoryImpl::kTopic, seen);
  // A new instance does not hear the topic until this is called. The first host is still expected
  // below because it was saved in the file, while late.example must be absent.
  history().listenForConnects();
  topics->notify(MagicHistoryImpl::kTopic, "after.example");
  EXPECT_TRUE(waitUntil([&] { return all().size() == 2; }, 5000));
  EXPECT_EQ(all(), (std::vector<std::string>{"reached.example", "after.example"}));
}

TEST_F(MagicHistoryTest, ConcurrentVisitsLoseNoHost) {
  // 8 threads with 12 hosts each make 96, which stays under the limit of 100, so a missing host
  // can only mean a lost update.
  constexpr int kThreads = 8;
  constexpr int kHostsEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (const auto& host : numbered("t" + std::to_string(t) + "-", 0, kHostsEach)) history().visitHost(host);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> hosts = all();
  // The threads interleave in no fixed order, so both lists are sorted before they are compared.
  std::sort(hosts.begin(), hosts.end());
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    const auto some = numbered("t" + std::to_string(t) + "-", 0, kHostsEach);
    expected.insert(expected.end(), some.begin(), some.end());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hosts, expected);
  const std::string text = fileText(file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kHostsEach);
}

TEST_F(MagicHistoryTest, WithoutAUserDataDirectoryNothingIsReadOrWritten) {
  // A plain file takes the name of the parent directory, so plain/sub cannot be created.
  writeFile(inDir(rig.data, "plain"), "a file where the directory should be");
  Environment::accessInstance(false)->setTrelkUserDataDir(inDir(rig.data, "plain/sub"));
  history().visitHost("a");
  std::vector<std::string> hosts = {"kept"};
  history().allHosts(hosts);
  EXPECT_EQ(hosts, std::vector<std::string>{"kept"});
  EXPECT_FALSE(boost::filesystem::exists(rig.data / "plain/sub"));
}

}  // namespace
}  // namespace test
}  // namespace trelk
