#pragma once
// The web UI under test: a fresh user data directory (holding the test skins, unless asked for
// none), a static resource folder of its own (empty until a test puts skin bundles there), the
// configuration at its defaults and located, and the process-wide web UI state (command registry,
// web UI sessions, bundle install history) reset before and after. Header-only: only web UI
// suites include it.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/impl/guirep/bundle_install_history.h"
#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_command_registry.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/magic_session_store.h"
#include "base/environment.h"
#include "support/configuration_access.h"
#include "support/source_dir.h"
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
  return testSourcePath("app/client/impl/magic/skins");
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
  enum class Skins { kTest, kNone };

  explicit WebUiRig(Skins skins = Skins::kTest) : session(std::make_shared<TestSession>()) {
    resetProcessState();
    ConfigurationAccess::resetToDefaults();
    Environment::accessInstance(false)->setTrelkUserDataDir(data.str());
    Environment::accessInstance(false)->setStaticResourceDir(resources.str());
    if (skins == Skins::kTest) copyTree(testSkinSource(), data / "skins");
  }
  ~WebUiRig() {
    resetProcessState();
    ConfigurationAccess::resetToDefaults();
    Environment::accessInstance(false)->setTrelkUserDataDir("");
    Environment::accessInstance(false)->setStaticResourceDir("");
  }
  WebUiRig(const WebUiRig&) = delete;
  WebUiRig& operator=(const WebUiRig&) = delete;

  static void resetProcessState() {
    MagicCommandRegistry::cleanup();
    MagicSessionStore::instance().clear();
    (void)BundleInstallHistory::accessInstance(true);
  }

#ifdef TRELK_DEFAULT_SKIN_ZIP
  // The default skin's bundle as the build made it.
  static std::string builtDefaultSkinZip() { return TRELK_DEFAULT_SKIN_ZIP; }
  // Copies it to <resources>/skins/<skin>/skin.zip, where the web UI looks for the skin's bundle;
  // that path.
  std::string provideSkinBundle(const std::string& skin = "trelk") {
    const boost::filesystem::path target = resources / "skins" / skin / "skin.zip";
    boost::filesystem::create_directories(target.parent_path());
    boost::filesystem::copy_file(builtDefaultSkinZip(), target, boost::filesystem::copy_options::overwrite_existing);
    return target.string();
  }
#endif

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
  // A request context as the handler makes one (session given, or none), with its answer.
  struct Context {
    boost::shared_ptr<DataChunk> chunk;
    std::unique_ptr<MagicContext> ctx;
    std::string body() const { return chunk ? std::string(chunk->getBuffer(), chunk->getSize()) : std::string(); }
    // "(none)" while no answer set one.
    std::string mime() const {
      std::string m = "(none)";
      (void)ctx->getMimeType(m);
      return m;
    }
  };
  std::unique_ptr<Context> context(const std::string& url, std::shared_ptr<SessionInterface> withSession) {
    auto made = std::make_unique<Context>();
    made->ctx = std::make_unique<MagicContext>(url, made->chunk, nullptr, std::move(withSession), false);
    return made;
  }
  std::unique_ptr<Context> context(const std::string& url) { return context(url, session); }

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
  TempDir resources;
  std::shared_ptr<TestSession> session;
};

}  // namespace test
}  // namespace trelk
