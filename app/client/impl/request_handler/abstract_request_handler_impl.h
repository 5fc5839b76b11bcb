#pragma once
// The road of one URL request of the client API into the web UI: the URL, its POST body and the
// session go to a MagicHandler, and every URL that is no web UI command goes on to the
// device-request controller, whose device connections this handler's factory makes for the
// session. Made per API session; requests run on their callers' threads, several at once.
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

class AbstractConnection;
class DataChunk;

namespace trelk {

class SessionInterface;
class UTrelkConnectionFactoryInterface;
class UTrelkConnectionWrapperInterface;

class AbstractRequestHandlerImpl {
 public:
  explicit AbstractRequestHandlerImpl(std::shared_ptr<SessionInterface> session);
  AbstractRequestHandlerImpl(const AbstractRequestHandlerImpl&) = delete;
  AbstractRequestHandlerImpl& operator=(const AbstractRequestHandlerImpl&) = delete;

  // A factory of device connections over this handler's session.
  std::shared_ptr<UTrelkConnectionFactoryInterface> uTrelkConnectionFactory() const;
  // The established connection as a device-request connection of the web UI; null for a null
  // connection.
  static std::shared_ptr<UTrelkConnectionWrapperInterface> handleEstablishedRemoteConnection(
      boost::shared_ptr<AbstractConnection> connection);

  // Runs `url` with the request's body (binary), its MIME type and whether it is a POST. True
  // with the answer in `chunk` and its MIME type in `mimeType`; false (logged) when no command
  // takes the URL, the command failed or refused the request. `headers` (names lower-case) are the
  // request's HTTP headers as the host got them; null when it gave none (see
  // MagicContext::isFromOwnPage).
  bool handleUrl(const std::string& url, const std::string& body, const std::string& bodyMimeType,
                 bool isPost, boost::shared_ptr<DataChunk>& chunk, std::string& mimeType,
                 const std::map<std::string, std::string>* headers = nullptr);

 private:
  const std::shared_ptr<SessionInterface> session_;
};

}  // namespace trelk
