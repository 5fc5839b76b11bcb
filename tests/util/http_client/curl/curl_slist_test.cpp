// Covers util/http_client/curl/curl_slist.cpp.
#include "util/http_client/curl/curl_slist.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace {

std::vector<std::string> linesOf(const CurlSlist& list) {
  std::vector<std::string> lines;
  for (const curl_slist* item = list.get(); item != nullptr; item = item->next) lines.push_back(item->data);
  return lines;
}

TEST(CurlSlistTest, OneLinePerHeaderInByteWiseKeyOrder) {
  CurlSlist list;
  ASSERT_TRUE(list.addHeaders({{"Content-Type", "application/json"}, {"Accept", "text/html"}, {"X-b", ""},
                               {"accept-language", "de"}}));
  EXPECT_EQ(linesOf(list), (std::vector<std::string>{"Accept: text/html", "Content-Type: application/json",
                                                     "X-b: ", "accept-language: de"}));
}

TEST(CurlSlistTest, EmptyMapLeavesTheListEmptyAndLaterCallsAppend) {
  CurlSlist list;
  ASSERT_TRUE(list.addHeaders({}));
  EXPECT_EQ(list.get(), nullptr);
  ASSERT_TRUE(list.addHeaders({{"B", "2"}}));
  ASSERT_TRUE(list.addHeaders({{"A", "1"}}));
  EXPECT_EQ(linesOf(list), (std::vector<std::string>{"B: 2", "A: 1"}));
}

}  // namespace
}  // namespace trelk
