// Test tool, never shipped: runs one web UI URL through the handler as the client API does and
// prints the result, the mime type and the body.
//
//   webui_cli [--data-dir DIR] [--config KEY=VALUE]... [--post BODY --type MIME] URL
//
// DIR is the user data directory (its skins/ folder holds the skins, html_dd/ the device
// drivers). Each --config sets a modifiable configuration key. The session has a device-connection
// cache and an HTML driver manager, as the engine's has. A POST body gets the "Content-Length: n"
// header block and blank line the client API puts before it.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/impl/magic/magic_handler.h"
#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "support/configuration_access.h"
#include "support/test_session.h"
#include "util/data_chunk.h"

namespace {
const char kUsage[] =
    "usage: webui_cli [--data-dir DIR] [--config KEY=VALUE]... [--post BODY --type MIME] URL\n";
}  // namespace

int main(int argc, char** argv) {
  std::string dataDir;
  std::string body;
  std::string type;
  std::string url;
  bool post = false;
  std::vector<std::string> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg == "--config" && i + 1 < argc) {
      settings.push_back(argv[++i]);
    } else if (arg == "--post" && i + 1 < argc) {
      body = argv[++i];
      post = true;
    } else if (arg == "--type" && i + 1 < argc) {
      type = argv[++i];
    } else if (url.empty() && arg.rfind("--", 0) != 0) {
      url = arg;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (url.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  trelk::test::ConfigurationAccess::markLocated();
  if (!dataDir.empty()) trelk::Environment::accessInstance(false)->setTrelkUserDataDir(dataDir);

  for (const auto& setting : settings) {
    if (!trelk::Configuration::instance->updateItem(1, setting)) {
      std::cerr << "not a modifiable key=value: " << setting << "\n";
      return 2;
    }
  }

  auto session = std::make_shared<trelk::test::TestSession>();
  session->setUTrelkConnectionManager(std::make_shared<trelk::UTrelkConnectionManager>());
  session->setHtmlDDManager(std::make_shared<trelk::HtmlDDManager>("webui_cli", session));
  trelk::ApiPostDataReceiver receiver("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, type, post);
  boost::shared_ptr<DataChunk> chunk;
  std::string mimeType;
  int result = 0;
  {
    trelk::MagicHandler handler(url, chunk, post ? &receiver : nullptr, session, nullptr);
    result = handler.handleRequest(mimeType);
  }
  std::cout << "result: " << result << "\nmime type: " << mimeType << "\n\n";
  if (chunk) std::cout.write(chunk->getBuffer(), static_cast<std::streamsize>(chunk->getSize()));
  std::cout << std::endl;
  return result == trelk::MagicHandler::kAnswered ? 0 : 1;
}
