#pragma once
// One device call of a web UI URL (request kind 0): finds the device's driver and the query the
// URL's path names, checks the session's key (the request parameter "session_key") when the
// driver's manifest asks for it, and runs the call through the RPC invoker, which parses the
// URL's query string, reaches the device through the session's connection cache and decodes the
// reply. Keeps the call's query instance, or an error code and message. Runs synchronously on
// the request's thread, for at most the invoker's connect and exchange time-outs.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "app/client/impl/utrelk/query_instance.h"
#include "framework/callback_receiver.h"

namespace trelk {

class MagicContext;
class OBuffer;
class SessionInterface;
class UTrelkConnectionManager;

class DeviceRequestTask : public CallbackReceiver {
 public:
  // `context` is not owned and outlives the task; the session is the context's.
  DeviceRequestTask(const std::string& url, const std::map<std::string, std::string>& parameters,
                    MagicContext& context);
  ~DeviceRequestTask() override;
  DeviceRequestTask(const DeviceRequestTask&) = delete;
  DeviceRequestTask& operator=(const DeviceRequestTask&) = delete;

  // Logs the report; changes nothing.
  void callback(int status, int detail, const ErrorInfo& info) override;
  // True with queryInstance() set; false with errorCode() and errorMessage() (without a user data
  // directory they keep their initial values: 2000025 and empty).
  virtual bool run();
  // Nothing to release; true.
  virtual bool cleanup();

  // The request's "session_key", URL-decoded, is the session's: false with 2000059 when it is
  // missing, 2000060 when it is another.
  bool checkSessionKey(int& error);
  // Records a reply of the wrong size: 2000036 with `received` as message, and its hex dump logged.
  void handleUnexpectedResponse(size_t received, size_t expected, const OBuffer& buffer);
  std::shared_ptr<UTrelkConnectionManager> connectionManager();

  const QueryInstancePtr& queryInstance() const { return queryInstance_; }
  int errorCode() const { return errorCode_; }
  const std::string& errorMessage() const { return errorMessage_; }
  const std::map<std::string, std::string>& parameters() const { return parameters_; }

 private:
  std::string url_;
  std::map<std::string, std::string> parameters_;
  QueryInstancePtr queryInstance_;
  std::shared_ptr<SessionInterface> session_;
  MagicContext& context_;
  int errorCode_;
  std::string errorMessage_;
};

}  // namespace trelk
