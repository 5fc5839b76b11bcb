// Covers app/client/impl/http_post/post_data_receiver_helper.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/impl/http_post/post_data_receiver_helper.h"
#include "support/capture_log.h"

namespace trelk {
namespace test {
namespace {

using namespace std::string_literals;

// Feeds raw POST bodies to the header stripping alone and then to the whole receive-and-parse
// path, comparing result codes and parsed fields with tables. An ApiPostDataReceiver holds body,
// MIME type and POST flag, and the helper reads them through a pointer, so the receiver must
// outlive it. The last two tests use the same path to check what is logged and how many copies are
// allocated.
const std::string kUrlEncoded = "application/x-www-form-urlencoded";

// The body is edited in place: everything through the first blank line goes, with LF or CRLF
// endings, and later blank lines stay. Without any line break it passes untouched; with a break
// but no blank line the result is false and the body is unchanged.
TEST(PostDataReceiverHelperTest, StripHeader) {
  struct Case {
    std::string body;
    bool ok;
    std::string after;
  } cases[] = {
      {"Content-Length: 3\r\n\r\nx=1", true, "x=1"},
      {"A: b\n\nx=1", true, "x=1"},
      {"A: b\n\r\nx=1\r\n\r\ny", true, "x=1\r\n\r\ny"},
      {"\r\n\r\n", true, ""},
      {"x=1", true, "x=1"},
      {"", true, ""},
      {"x=1\r\ny=2", false, "x=1\r\ny=2"},
      {"A: b\nx\n", false, "A: b\nx\n"},
      {"\r", false, "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    EXPECT_EQ(PostDataReceiverHelper::stripHeader(body), c.ok);
    EXPECT_EQ(body, c.after);
  }
}

// In "a=1&&b=%41+c&a=3" the empty pair is skipped, "%41+c" decodes to "A c" and the first value of
// a wins over 3. Failing cases leave the map empty. The multipart row needs the s suffix, since a
// plain literal would end at its NUL byte.
TEST(PostDataReceiverHelperTest, ResultsByCase) {
  struct Case {
    std::string body;
    std::string mime;
    bool isPost;
    int result;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"Content-Length: 3\r\n\r\nx=1", kUrlEncoded, true, 0, {{"x", "1"}}},
      {"a=1&&b=%41+c&a=3", kUrlEncoded, true, 0, {{"a", "1"}, {"b", "A c"}}},
      {"x=1\r\ny=2", kUrlEncoded, true, PostDataReceiverHelper::kUnparsable, {}},
      {"x=1", "", true, PostDataReceiverHelper::kEmptyMimeType, {}},
      {"x=1", "application/json", true, PostDataReceiverHelper::kUnparsable, {}},
      {"x=1", kUrlEncoded, false, ApiPostDataReceiver::NO_POST_DATA, {}},
      {"", kUrlEncoded, true, ApiPostDataReceiver::NO_POST_DATA, {}},
      {"H: 1\r\n\r\n--XY\r\nContent-Disposition: form-data; name=f\r\n\r\nhel\0lo\r\n--XY--\r\n"s,
       "multipart/form-data; boundary=XY", true, 0, {{"f", "hel\0lo"s}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    ApiPostDataReceiver receiver(c.body, c.mime, c.isPost);
    PostDataReceiverHelper helper(&receiver);
    std::map<std::string, std::string> fields;
    EXPECT_EQ(helper.receiveAndParsePostData(fields), c.result);
    EXPECT_EQ(fields, c.fields);
  }
}

TEST(PostDataReceiverHelperTest, FailuresAreLoggedAndTheBodyIsNot) {
  ScopedCaptureLog log;
  Log::enableString("browser.trace", __FILE__, __LINE__);
  {
    ApiPostDataReceiver receiver("x=1\r\ny=secretvalue", kUrlEncoded, true);
    std::map<std::string, std::string> fields;
    // 5 is the value the table above calls kUnparsable; 4 and 7 below are kEmptyMimeType and
    // NO_POST_DATA.
    EXPECT_EQ(PostDataReceiverHelper(&receiver).receiveAndParsePostData(fields), 5);
  }
  {
    ApiPostDataReceiver receiver("x=1", "", true);
    std::map<std::string, std::string> fields;
    EXPECT_EQ(PostDataReceiverHelper(&receiver).receiveAndParsePostData(fields), 4);
  }
  {
    ApiPostDataReceiver receiver("", kUrlEncoded, false);
    std::map<std::string, std::string> fields;
    EXPECT_EQ(PostDataReceiverHelper(&receiver).receiveAndParsePostData(fields), 7);
  }
  // The logged size counts the unstripped body: 3 for "x=1", 2 for the line break and 13 for the
  // rest make 18.
  EXPECT_TRUE(log->waitFor("Got POST request of size 18 and MIME type"));
  EXPECT_TRUE(log->waitFor("Could not strip HTTP header from form data"));
  EXPECT_TRUE(log->waitFor("MIME type was empty"));
  EXPECT_TRUE(log->waitFor("Failure when receiving post data from browser, status=7"));
  EXPECT_TRUE(log->absent("secretvalue"));
}

// Copies that the allocator counts: every one handed out must be freed, whatever the outcome.
int g_live = 0;
void* countingMalloc(size_t n) {
  ++g_live;
  return std::malloc(n);
}

TEST(PostDataReceiverHelperTest, CopiesAreFreedInEveryOutcome) {
  // ASan reports a leak of the copies; the count shows they were handed out at all.
  for (const std::string& mime : {kUrlEncoded, std::string(), std::string("text/x-unknown")}) {
    // The counter is global and only ever goes up, so each round must start from zero.
    g_live = 0;
    ApiPostDataReceiver receiver("x=1", mime, true, &countingMalloc);
    std::map<std::string, std::string> fields;
    (void)PostDataReceiverHelper(&receiver).receiveAndParsePostData(fields);
    EXPECT_EQ(g_live, 2);
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk
