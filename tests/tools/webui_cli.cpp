// Test tool, never shipped: runs one web UI URL through the handler as the client API does and
// prints the result, the mime type and the body.
//
//   webui_cli [--data-dir DIR] [--post BODY --type MIME] URL
//
// DIR is the user data directory (its skins/ folder holds the skins). A POST body gets the
// "Content-Length: n" header block and blank line the client API puts before it.
#include <iostream>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/impl/magic/magic_handler.h"
#include "base/environment.h"
#include "support/configuration_access.h"
#include "support/test_session.h"
#include "util/data_chunk.h"

int main(int argc, char** argv) {
  std::string dataDir;
  std::string body;
  std::string type;
  std::string url;
  bool post = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg == "--post" && i + 1 < argc) {
      body = argv[++i];
      post = true;
    } else if (arg == "--type" && i + 1 < argc) {
      type = argv[++i];
    } else if (url.empty() && arg.rfind("--", 0) != 0) {
      url = arg;
    } else {
      std::cerr << "usage: webui_cli [--data-dir DIR] [--post BODY --type MIME] URL\n";
      return 2;
    }
  }
  if (url.empty()) {
    std::cerr << "usage: webui_cli [--data-dir DIR] [--post BODY --type MIME] URL\n";
    return 2;
  }
  trelk::test::ConfigurationAccess::markLocated();
  if (!dataDir.empty()) trelk::Environment::accessInstance(false)->setTrelkUserDataDir(dataDir);

  auto session = std::make_shared<trelk::test::TestSession>();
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
