#pragma once
// One call of a query: the request values sent to the device and the response values it sent
// back. Belongs to one call and one thread at a time; the model is shared and immutable.
#include <memory>
#include <string>

#include <json/value.h>

#include "app/client/impl/utrelk/parameter_instance_container.h"
#include "app/client/impl/utrelk/query_model.h"

namespace trelk {

class QueryInstance {
 public:
  // An empty request and response over the model's.
  explicit QueryInstance(QueryModelPtr model);
  QueryInstance(const QueryInstance&) = delete;
  QueryInstance& operator=(const QueryInstance&) = delete;

  // Fills the request from {"request": {parameter: value, ...}}; false with `error` (2000063 or
  // 2000029) and `message` set.
  [[nodiscard]] bool parse(const Json::Value& root, int& error, std::string& message);
  // {"request": {...}, "response": {...}} as JsonCpp's stream output writes it (tab-indented,
  // members sorted by name). These are the bytes a caller of the RPC receives.
  std::string toJSON() const;

  const QueryModel& model() const { return *model_; }
  const QueryModelPtr& modelPtr() const { return model_; }
  RequestInstance& request() { return request_; }
  const RequestInstance& request() const { return request_; }
  ResponseInstance& response() { return response_; }
  const ResponseInstance& response() const { return response_; }

 private:
  QueryModelPtr model_;
  RequestInstance request_;
  ResponseInstance response_;
};

typedef std::shared_ptr<QueryInstance> QueryInstancePtr;

}  // namespace trelk
