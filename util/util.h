#pragma once
// The engine's handler of failed boost assertions (boost::assertion_failed and
// boost::assertion_failed_msg, enabled by BOOST_ENABLE_ASSERT_HANDLER).
//
// The first failure of the process is appended as one line to "trelk-crash-log.txt" in the user
// data directory and logged; then the process exits with status 1, or, when the configuration
// key exitOnBoostAssertFail is false, AssertionFailedException is thrown. Every later failure
// is ignored: the failing code goes on.
#include <exception>
#include <string>
#include <utility>

class AssertionFailedException : public std::exception {
 public:
  explicit AssertionFailedException(std::string message) : message_(std::move(message)) {}
  ~AssertionFailedException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace trelk {
// The crash log's file name in the user data directory.
extern const char* const CRASH_LOG_FILE;
}  // namespace trelk
