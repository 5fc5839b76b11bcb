#include "app/client/impl/utrelk/rpc_invoker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

#include <boost/thread/exceptions.hpp>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/utrelk/query_parser.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/client/impl/utrelk/utrelk_gsp_connection.h"
#include "app/common/connection/abstract_connection.h"
#include "app/common/connection/connection_factory.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

namespace trelk {

RpcSettings RpcSettings::fromConfiguration() {
  RpcSettings s;
  const int complete = Configuration::instance->timeoutRemoteMicroComplete(false);
  const int retransmit = Configuration::instance->timeoutRemoteMicroXmit(false);
  s.completeMs = static_cast<size_t>(std::max(0, complete));
  s.retransmitMs = static_cast<size_t>(std::max(0, retransmit));
  return s;
}

RpcInvoker::RpcInvoker(std::shared_ptr<SessionInterface> session, QueryModelPtr model, std::string url)
    : RpcInvoker(std::move(session), std::move(model), std::move(url), RpcSettings::fromConfiguration(), realClock()) {}

RpcInvoker::RpcInvoker(std::shared_ptr<SessionInterface> session, QueryModelPtr model, std::string url,
                       RpcSettings settings, std::shared_ptr<Clock> time)
    : session_(std::move(session)),
      model_(std::move(model)),
      url_(std::move(url)),
      settings_(settings),
      time_(std::move(time)) {}

void RpcInvoker::failWith(int code) {
  if (error_ == 0) error_ = code;
}

QueryInstancePtr RpcInvoker::invoke() {
  QueryInstancePtr request = createRequest();
  if (!request) {
    failWith(Event::QUERY_MODEL_PARSE_ERROR);
    return nullptr;
  }
  QueryInstancePtr result;
  try {
    result = executeRequest(request);
  } catch (const boost::thread_interrupted&) {
    TLOG_TRACE << "Device request worker thread was interrupted";
  } catch (const std::exception& e) {
    TLOG_ERROR << "Run-away exception in device request: " << e.what();
  } catch (...) {
    TLOG_ERROR << "Run-away exception in device request";
  }
  if (!result) failWith(Event::DATA_TRANSMISSION_PROBLEM);
  return result;
}

QueryInstancePtr RpcInvoker::createRequest() {
  std::string query;
  if (!HttpUtils::extractParametersFromUrl(url_, query)) {
    error_ = Event::INVALID_URL;
    message_ = url_;
    return nullptr;
  }
  QueryParser parser;
  return parser.parse(query, std::map<std::string, std::string>(), model_, error_, message_);
}

QueryInstancePtr RpcInvoker::executeRequest(const QueryInstancePtr& request) {
  TLOG_TRACE << "executeRequest begin";
  std::string host;
  if (!HttpUtils::extractHostFromUrl(url_, host) || host.empty()) {
    failWith(Event::INVALID_URL);
    message_ = url_;
    return nullptr;
  }
  std::array<uint8_t, kBufferSize> buffer{};
  size_t length = 0;
  {
    OBuffer out(buffer.data(), buffer.size());
    int encodeError = 0;
    std::string encodeMessage;
    if (!request->request().encode(&out, encodeError, encodeMessage)) {
      TLOG_ERROR << "executeRequest (encoding) failed";
      failWith(encodeError != 0 ? encodeError : static_cast<int>(Event::QUERY_SEND_FAILURE));
      return nullptr;
    }
    length = out.used();
  }
  std::shared_ptr<UTrelkConnectionWrapperInterface> connection;
  if (const std::shared_ptr<UTrelkConnectionManager> cache = session_->utrelkConnectionManager())
    connection = cache->getConnection(host);
  if (!connection || !connection->isOpen()) connection = connect();
  if (!connection) {
    failWith(Event::CONNECTION_ERROR);
    TLOG_ERROR << "Communication with host " << host << " failed, ec=" << error_;
    return nullptr;
  }
  std::array<uint8_t, kBufferSize> reply{};
  size_t replyLength = 0;
  if (!sendAndReceive(connection, host, buffer.data(), length, reply.data(), reply.size(), replyLength)) {
    TLOG_ERROR << "Communication with host " << host << " failed, ec=" << error_;
    return nullptr;
  }
  IBuffer in(reply.data(), replyLength);
  if (!request->response().decode(&in)) {
    error_ = Event::QUERY_RESPONSE_DECODE_FAILURE;
    TLOG_ERROR << "executeRequest (decode) failed";
    return nullptr;
  }
  if (in.free() != 0) {
    // Bytes after the reply mean the model and the device disagree: no part of it is trusted.
    error_ = Event::UNEXPECTED_RESPONSE_SIZE;
    message_ = std::to_string(replyLength);
    TLOG_ERROR << "Unexpected response - " << replyLength << " bytes received, expected " << in.used();
    return nullptr;
  }
  TLOG_TRACE << "Successfully decoded response into model instance";
  return request;
}

std::shared_ptr<UTrelkConnectionWrapperInterface> RpcInvoker::connect() {
  std::string host;
  if (!HttpUtils::extractHostFromUrl(url_, host) || host.empty()) {
    failWith(Event::INVALID_URL);
    message_ = url_;
    return nullptr;
  }
  FramingConnectionAdapterFactory factory(session_, time_);
  boost::shared_ptr<AbstractConnection> connection;
  if (!factory.createConnectionToHost(connection, host, error_) || !connection) {
    failWith(Event::CONNECTION_ERROR);
    message_ = host;
    return nullptr;
  }
  if (!connection->isOtherPeerMicroDevice()) {
    TLOG_ERROR << "Never here - all other peers are micro devices nowadays";
    failWith(Event::CONNECTION_ERROR);
    return nullptr;
  }
  auto wrapped = std::make_shared<UTrelkGspConnection>(connection, time_);
  if (const std::shared_ptr<UTrelkConnectionManager> cache = session_->utrelkConnectionManager())
    cache->addConnection(host, wrapped);
  return wrapped;
}

bool RpcInvoker::sendAndReceive(const std::shared_ptr<UTrelkConnectionWrapperInterface>& connection,
                                const std::string& host, uint8_t* request, size_t length, uint8_t* reply,
                                size_t capacity, size_t& replyLength) {
  if (connection && connection->isOpen()) {
    size_t got = 0;
    if (connection->sendAndReceive(request, capacity, length, got, settings_.completeMs, settings_.retransmitMs,
                                   error_, deviceException_)) {
      replyLength = std::min(got, capacity);
      std::memcpy(reply, request, replyLength);
      TLOG_TRACE << "Successfully sent " << length << " and received " << replyLength << " bytes";
      return true;
    }
  }
  failWith(Event::DATA_TRANSMISSION_PROBLEM);
  if (error_ == Event::UTRELK_APPLICATION_EXCEPTION) {
    TLOG_WARN << "Communication with device ok, but device application threw exception " << deviceException_;
    message_ = Event::exception(deviceException_);
    return false;
  }
  TLOG_WARN << "Communication with device failed, removing connection from cache - ec=" << error_;
  if (const std::shared_ptr<UTrelkConnectionManager> cache = session_->utrelkConnectionManager())
    cache->removeConnection(host);
  return false;
}

}  // namespace trelk
