#pragma once
// The web UI under test: a fresh user data directory holding the test skins, the configuration
// at its defaults and located, and the process-wide web UI state (command registry, web UI
// sessions, mime table) reset before and after. Header-only: only web UI suites include it.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/magic_session_store.h"
#include "base/environment.h"
#include "support/configuration_access.h"
#include "support/temp_dir.h"
#include "support/test_session.h"
#include "util/data_chunk.h"

namespace trelk {
namespace test {

// A command that runs what the test gives it and records each request's URL.
class RecordingCommand : public MagicCommand {
 public:
  typedef std::function<bool(MagicContext&)> Action;
  RecordingCommand(const std::string& path, Action action, const std::string& templateName = "page.tpt",
                   std::vector<std::string> mandatory = {})
      : MagicCommand(path, "records", templateName, false), action_(std::move(action)) {
    for (const auto& name : mandatory) addMandatoryParameter(name);
  }
  bool execute(MagicContext& ctx) override {
    urls.push_back(ctx.getUrl());
    return action_(ctx);
  }
  std::vector<std::string> urls;

 private:
  Action action_;
};

// The folder of the test skins in the source tree.
inline std::string testSkinSource() {
  return (boost::filesystem::path(__FILE__).parent_path().parent_path() / "app/client/impl/magic/skins").string();
}

inline void copyTree(const boost::filesystem::path& from, const boost::filesystem::path& to) {
  namespace fs = boost::filesystem;
  fs::create_directories(to);
  for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
    const fs::path target = to / fs::relative(it->path(), from);
    if (fs::is_directory(it->path())) {
      fs::create_directories(target);
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

class WebUiRig {
 public:
  WebUiRig() : session(std::make_shared<TestSession>()) {
    resetProcessState();
    ConfigurationAccess::resetToDefaults();
    Environment::accessInstance(false)->setTrelkUserDataDir(data.str());
    copyTree(testSkinSource(), data / "skins");
  }
  ~WebUiRig() {
    resetProcessState();
    ConfigurationAccess::resetToDefaults();
    Environment::accessInstance(false)->setTrelkUserDataDir("");
  }
  WebUiRig(const WebUiRig&) = delete;
  WebUiRig& operator=(const WebUiRig&) = delete;

  static void resetProcessState() {
    MagicCommandRegistry::cleanup();
    MagicSessionStore::instance().clear();
  }

  // Registers a recording command; the registry owns it.
  RecordingCommand* add(const std::string& path, RecordingCommand::Action action,
                        const std::string& templateName = "page.tpt", std::vector<std::string> mandatory = {}) {
    auto command = std::make_unique<RecordingCommand>(path, std::move(action), templateName, std::move(mandatory));
    RecordingCommand* raw = command.get();
    MagicCommandRegistry::instance()->add(std::move(command));
    return raw;
  }

  struct Answer {
    int result = 0;
    std::string mimeType;
    std::string body;
  };
  // One request through the handler, as the client API makes it.
  Answer request(const std::string& url, PostDataReceiverInterface* receiver = nullptr,
                 MagicCommand* controller = nullptr) {
    boost::shared_ptr<DataChunk> chunk;
    Answer answer;
    {
      MagicHandler handler(url, chunk, receiver, session, controller);
      answer.result = handler.handleRequest(answer.mimeType);
    }
    if (chunk) answer.body.assign(chunk->getBuffer(), chunk->getSize());
    return answer;
  }
  // A POST with a form body, the header block the client API puts before it included.
  Answer post(const std::string& url, const std::string& body, const std::string& mimeType) {
    ApiPostDataReceiver receiver("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, mimeType, true);
    return request(url, &receiver);
  }

  ScopedConfigurationLocated located;
  TempDir data;
  std::shared_ptr<TestSession> session;
};

}  // namespace test
}  // namespace trelk
