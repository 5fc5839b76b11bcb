// Covers app/client/api/core/api_post_data_receiver.cpp.
#include "app/client/api/core/api_post_data_receiver.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace trelk {
namespace {

struct Case {
  const char* name;
  std::string body;
  bool isPost;
  int status;
  bool withData;
};

class ApiPostDataReceiverTable : public ::testing::TestWithParam<Case> {};

TEST_P(ApiPostDataReceiverTable, ReceivesWhatTheRequestCarries) {
  const Case& c = GetParam();
  ApiPostDataReceiver receiver(c.body, "multipart/form-data; boundary=x", c.isPost);
  EXPECT_EQ(receiver.isPostRequest(), c.isPost);
  EXPECT_EQ(receiver.isPostRequestWithData(), c.withData);

  char* body = reinterpret_cast<char*>(1);
  char* mime = reinterpret_cast<char*>(1);
  unsigned long size = 99;
  ASSERT_EQ(receiver.receivePostData(&body, size, &mime), c.status);
  if (c.status != 0) {
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(mime, nullptr);
    EXPECT_EQ(size, 0u);
    return;
  }
  ASSERT_NE(body, nullptr);
  ASSERT_NE(mime, nullptr);
  EXPECT_EQ(std::string(body, size), c.body);
  EXPECT_EQ(body[size], '\0');  // the uncounted terminator
  EXPECT_STREQ(mime, "multipart/form-data; boundary=x");
  std::free(body);
  std::free(mime);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ApiPostDataReceiverTable,
    ::testing::Values(Case{"Get", "", false, 7, false},
                      Case{"GetWithBodyIgnored", "a=1", false, 7, false},
                      Case{"PostWithoutBody", "", true, 7, false},
                      Case{"PostText", "a=1&b=2", true, 0, true},
                      Case{"PostBinary", std::string("\0\xff\x01\0\xfe", 5), true, 0, true},
                      Case{"PostNulFirst", std::string("\0", 1), true, 0, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Fails the allocation numbered `failAt` (counted from 1) and passes every other to malloc.
int allocations = 0;
int failAt = 0;
void* failingAllocate(size_t size) {
  ++allocations;
  return allocations == failAt ? nullptr : std::malloc(size);
}

TEST(ApiPostDataReceiver, AFailedCopyHandsOutNeither) {
  for (int which : {1, 2}) {
    SCOPED_TRACE(which);
    allocations = 0;
    failAt = which;
    ApiPostDataReceiver receiver("body", "text/plain", true, &failingAllocate);
    char* body = nullptr;
    char* mime = nullptr;
    unsigned long size = 1;
    // The copy that was made is freed (ASan's leak check sees it otherwise).
    EXPECT_EQ(receiver.receivePostData(&body, size, &mime), ApiPostDataReceiver::NO_POST_DATA);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(mime, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(allocations, 2);
  }
}

TEST(ApiPostDataReceiver, EveryReceiveIsAFreshCopy) {
  ApiPostDataReceiver receiver("x=1", "application/x-www-form-urlencoded", true);
  char* first = nullptr;
  char* second = nullptr;
  char* mime1 = nullptr;
  char* mime2 = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(receiver.receivePostData(&first, size, &mime1), 0);
  ASSERT_EQ(receiver.receivePostData(&second, size, &mime2), 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::memcmp(first, second, 3), 0);
  std::free(first);
  std::free(second);
  std::free(mime1);
  std::free(mime2);
}

}  // namespace
}  // namespace trelk
