#pragma once
// What the tests of the information, history and discovery pages share: the default skin's own
// files, a skin of the test's that shows chosen parameters, a log output that only names a file
// (the current log file of the report form), and a STUN server on loopback for the pages that
// run the NAT analysis (inside a network namespace of the test's).
#include <gtest/gtest.h>

#include <string>

#include <boost/filesystem.hpp>

#include "base/log.h"
#include "base/logoutput.h"
#include "support/configuration_access.h"
#include "support/file_text.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "support/webui_rig.h"
#include "util/stun/stun_server_process.h"

namespace trelk {
namespace test {

// A file of the source tree's default skin (resources/skins/trelk).
inline std::string defaultSkinFile(const std::string& relative) {
  return testSourcePath("../resources/skins/trelk/" + relative);
}

// Writes templates/<name> of the skin `skin` below the rig's user data directory; requests
// under the scheme `skin` render it.
inline void writeSkinTemplate(const WebUiRig& rig, const std::string& skin, const std::string& name,
                              const std::string& text) {
  const boost::filesystem::path dir = rig.data / "skins" / skin / "templates";
  boost::filesystem::create_directories(dir);
  writeFile((dir / name).string(), text);
}

inline void setKey(int key, const std::string& value) {
  ASSERT_TRUE(ConfigurationAccess::impl().item(key).setFromString(value));
}

// A log output writing nothing whose persistent name is `path`: the log's current file.
class NamedLogOutput : public LogOutput {
 public:
  explicit NamedLogOutput(std::string path) : LogOutput("named", true), path_(std::move(path)) {}
  std::string persistentName() const override { return path_; }
  void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string&, const std::string&) override {}

 private:
  std::string path_;
};

// stund on 127.0.0.1 and 127.0.0.2, ports 3478 and 3479, until the end of the scope; only in a
// network namespace of the test's (the ports are the well-known ones).
class LoopbackStund {
 public:
  static bool available() { return boost::filesystem::exists(stun::test::stundKind().binary); }
  LoopbackStund() {
    at_.port = 3478;
    at_.otherPort = 3479;
    if (!server_.start(stun::test::stundKind().args(at_, dir_.str()), (dir_ / "stund.log").string())) return;
    stun::test::TestUdp probe("0.0.0.0");
    ready_ = stun::test::waitStunReady(server_, at_, probe);
  }
  ~LoopbackStund() { server_.stop(); }
  bool ready() const { return ready_; }

 private:
  TempDir dir_;
  stun::test::ServerAddresses at_;
  stun::test::ServerProcess server_;
  bool ready_ = false;
};

}  // namespace test
}  // namespace trelk
