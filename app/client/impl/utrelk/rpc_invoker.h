#pragma once
// One device call: the URL's query string parsed into a request of the query model, the
// request encoded, exchanged over the host's cached device connection (or a new one, then
// cached) and the reply decoded into the same instance. Runs on the caller's thread and blocks
// for at most the connect, the readiness wait and the exchange.
//
// Cache rules: a device exception (2000065) keeps the connection; every other failed exchange
// removes it from the session's cache, which closes it; a reply that does not decode keeps it, as
// does one with bytes after the reply (refused with UNEXPECTED_RESPONSE_SIZE, the byte count as
// message).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/client/impl/utrelk/query_instance.h"
#include "app/client/impl/utrelk/query_model.h"
#include "util/clock.h"

namespace trelk {

class SessionInterface;
class UTrelkConnectionWrapperInterface;

// The exchange's timing, read when a call is made.
struct RpcSettings {
  // The overall wait for a reply (`timeoutRemoteMicroComplete`).
  size_t completeMs = 5000;
  // The request is resent this often until then (`timeoutRemoteMicroXmit`).
  size_t retransmitMs = 1000;

  static RpcSettings fromConfiguration();
};

class RpcInvoker {
 public:
  // Request and reply buffers.
  static constexpr size_t kBufferSize = 1500;

  // Settings from the configuration, the real clock.
  RpcInvoker(std::shared_ptr<SessionInterface> session, QueryModelPtr model, std::string url);
  // `time` runs the readiness wait of the connections this call makes and the connect's abort waits.
  RpcInvoker(std::shared_ptr<SessionInterface> session, QueryModelPtr model, std::string url, RpcSettings settings,
             std::shared_ptr<Clock> time);

  // The call's request and response, or null with errorCode() (never 0) and errorMessage() set.
  QueryInstancePtr invoke();

  // The steps of invoke.
  QueryInstancePtr createRequest();
  QueryInstancePtr executeRequest(const QueryInstancePtr& request);
  // A new connection to the URL's host, cached; null with the code (and the host as message).
  std::shared_ptr<UTrelkConnectionWrapperInterface> connect();
  // `request` holds `length` bytes and has room for `capacity`: the reply comes back in it and
  // is copied to `reply`. A failure other than a device exception removes the host's connection
  // from the cache.
  [[nodiscard]] bool sendAndReceive(const std::shared_ptr<UTrelkConnectionWrapperInterface>& connection,
                                    const std::string& host, uint8_t* request, size_t length, uint8_t* reply,
                                    size_t capacity, size_t& replyLength);

  int errorCode() const { return error_; }
  const std::string& errorMessage() const { return message_; }
  int deviceException() const { return deviceException_; }

 private:
  // The failure's code when the step that failed set none.
  void failWith(int code);

  const std::shared_ptr<SessionInterface> session_;
  const QueryModelPtr model_;
  const std::string url_;
  int error_ = 0;
  std::string message_;
  int deviceException_ = 0;
  const RpcSettings settings_;
  const std::shared_ptr<Clock> time_;
};

}  // namespace trelk
