// Covers CurlClient::writer in util/http_client/curl/curl_client.cpp.
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/http_client/curl/curl_client.h"

namespace trelk {
namespace {

size_t write(CurlClient::WriteTarget* target, const std::string& bytes, size_t size = 1) {
  return CurlClient::writer(const_cast<char*>(bytes.data()), size, bytes.size() / size, target);
}

TEST(CurlClientWriterTest, AppendsEveryByteAndReturnsTheirCount) {
  std::ostringstream out;
  CurlClient::WriteTarget target;
  target.stream = &out;
  const std::string piece("a\0b\r\n", 5);
  EXPECT_EQ(write(&target, piece), 5u);
  EXPECT_EQ(write(&target, "wxyz", 2), 4u);
  EXPECT_EQ(write(&target, ""), 0u);
  EXPECT_EQ(out.str(), piece + "wxyz");
  EXPECT_EQ(target.written, 9);
}

TEST(CurlClientWriterTest, RefusesWithoutAStream) {
  EXPECT_EQ(write(nullptr, "abc"), 0u);
  CurlClient::WriteTarget target;
  EXPECT_EQ(write(&target, "abc"), 0u);
}

TEST(CurlClientWriterTest, TheLimitTakesUpToItsSizeAndRefusesTheWholePieceThatWouldPassIt) {
  const struct {
    int64_t limit;
    const char* first;
    const char* second;
    bool secondTaken;
    const char* kept;
  } cases[] = {
      {6, "abc", "def", true, "abcdef"},   // exactly the limit
      {5, "abc", "def", false, "abc"},     // one byte over: nothing of the piece
      {0, "", "a", false, ""},             // nothing allowed
      {-1, "", "a", false, ""},            // a negative limit allows nothing
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    CurlClient::WriteTarget target;
    target.stream = &out;
    target.limit = c.limit;
    EXPECT_EQ(write(&target, c.first), std::string(c.first).size()) << c.limit;
    EXPECT_EQ(write(&target, c.second), c.secondTaken ? std::string(c.second).size() : 0u) << c.limit;
    EXPECT_EQ(out.str(), c.kept) << c.limit;
  }
}

TEST(CurlClientWriterTest, AStreamThatFailsStopsTheTransfer) {
  std::ofstream closed;  // never opened: every write fails
  CurlClient::WriteTarget target;
  target.stream = &closed;
  EXPECT_EQ(write(&target, "abc"), 0u);
  EXPECT_EQ(target.written, 0);
}


}  // namespace
}  // namespace trelk
