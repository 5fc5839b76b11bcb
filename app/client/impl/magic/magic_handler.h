#pragma once
// The entry of one web UI request: recognises a web UI URL (host "self", or a hosted path
// below "/trelk/hosted_plugin/"), runs the command registered for its path, or hands any other
// URL to the device-request controller. Made per request on the caller's thread.
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/client/impl/magic/magic_context.h"

class DataChunk;
class PostDataReceiverInterface;

namespace trelk {

class MagicCommand;
class SessionInterface;

class MagicHandler {
 public:
  // Results of handleRequest.
  static constexpr int kAnswered = 1;
  static constexpr int kNoCommand = 2;
  static constexpr int kFailed = 3;
  // A command for the engine's own pages, asked by a request that does not prove it comes from
  // one (MagicContext::isFromOwnPage); nothing ran.
  static constexpr int kRefused = 4;

  // `chunk` is the caller's: the answer replaces what it points to. `receiver` may be null;
  // `controller` (not owned) runs every URL that is no web UI URL; when null, a device-request
  // controller of the request's own does. `headers` (not owned, may be null: the host gave none)
  // are the request's HTTP headers.
  MagicHandler(const std::string& url, boost::shared_ptr<DataChunk>& chunk, PostDataReceiverInterface* receiver,
               std::shared_ptr<SessionInterface> session, MagicCommand* controller,
               const MagicRequestHeaders* headers = nullptr);
  virtual ~MagicHandler();
  MagicHandler(const MagicHandler&) = delete;
  MagicHandler& operator=(const MagicHandler&) = delete;

  // kAnswered with the body in the chunk and its mime type in `mimeTypeOut`; kNoCommand when no
  // command (nor the "/discover" fallback) is there for a web UI URL;
  // kFailed when the command failed, set no mime type, or asked for a page while no skin is found;
  // kRefused (see there).
  int handleRequest(std::string& mimeTypeOut);

 private:
  std::string url_;
  boost::shared_ptr<DataChunk>& chunk_;
  PostDataReceiverInterface* receiver_;
  std::shared_ptr<SessionInterface> session_;
  MagicCommand* controller_;
  const MagicRequestHeaders* headers_;
};

}  // namespace trelk
