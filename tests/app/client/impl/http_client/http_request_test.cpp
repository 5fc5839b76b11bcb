// Covers app/client/impl/http_client/http_request.cpp.
#include "app/client/impl/http_client/http_request.h"

#include <gtest/gtest.h>

namespace trelk {
namespace {

TEST(HttpRequestTest, SetContentTypeSetsAndReplacesTheOneHeader) {
  HttpRequest request;
  request.headers["Accept"] = "application/json";
  request.setContentType("text/plain");
  request.setContentType("application/x-www-form-urlencoded");
  EXPECT_EQ(request.headers, (std::map<std::string, std::string>{
                                 {"Accept", "application/json"},
                                 {"Content-Type", "application/x-www-form-urlencoded"}}));
}

}  // namespace
}  // namespace trelk
