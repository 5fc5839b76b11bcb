#include "support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace trelk {
namespace test {
namespace {

// A descriptor of the test's own, open without close-on-exec, as a library might leave one.
class InheritableDescriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd_, 3);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // A shell line whose exit status says whether `fd` is open in the shell itself.
  static std::vector<std::string> isOpen(int fd) {
    return {"sh", "-c", "[ -e /proc/self/fd/" + std::to_string(fd) + " ]"};
  }
  int fd_ = -1;
};

TEST_F(InheritableDescriptor, NoChildHoldsIt) {
  EXPECT_EQ(runProgram({"sh", "-c", "exit 0"}), 0) << "the shell itself runs";
  EXPECT_EQ(runProgram(isOpen(fd_)), 1);
  std::string output;
  EXPECT_EQ(runProgram(isOpen(fd_), "", output), 1);
  TempDir dir;
  const int pid = startProgram(isOpen(fd_), (dir / "out").string());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(waitForChild(pid, 10000, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST_F(InheritableDescriptor, ABackgroundChildHoldsOnlyTheDescriptorsHandedToIt) {
  TempDir dir;
  struct Case {
    int to;       // where the child gets our descriptor
    int checked;  // the child's descriptor looked at
    int status;
  };
  for (const Case& c : {Case{fd_ + 5, fd_ + 5, 0}, Case{fd_ + 5, fd_, 1}, Case{fd_, fd_, 0}}) {
    SCOPED_TRACE(std::to_string(c.to) + " " + std::to_string(c.checked));
    const int pid = startProgram(isOpen(c.checked), (dir / "out").string(), {{fd_, c.to}});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(waitForChild(pid, 10000, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk
