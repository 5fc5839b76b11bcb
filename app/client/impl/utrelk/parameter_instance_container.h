#pragma once
// The values of a request, a response or one list element: one instance per parameter of the
// model, in model order.
//
// Request on the wire: the query id as u32, then the request parameters.
//   0  u32  query id
//   4  ...  parameters in model order
// Response on the wire: the response parameters only; bytes after the last one are ignored.
#include <memory>
#include <string>
#include <vector>

#include "app/client/impl/utrelk/parameter_instance.h"

namespace trelk {

class ParameterInstanceContainer : public ToJSON {
 public:
  // Empty, over a model that must outlive it (not owned; null reads as no parameters).
  explicit ParameterInstanceContainer(const ParameterContainer* model);
  ~ParameterInstanceContainer() override = default;

  // The held instances in order; false at the first that does not fit.
  [[nodiscard]] bool encodeParameters(OBuffer* out, int& error, std::string& message) const;
  // One new instance per model parameter, appended; false at the first that fails, which is not
  // kept (those before it are: the caller discards the whole call).
  [[nodiscard]] bool decodeParameters(IBuffer* in);
  [[nodiscard]] bool decodeParameters(IBuffer* in, DecodeLimits& limits);
  // From a JSON object holding one member per model parameter; other members are ignored. A
  // model without parameters accepts any value.
  [[nodiscard]] bool parse(const Json::Value& value, int& error, std::string& message);
  // An object: parameter name to value.
  Json::Value toJSON() const override;

  void append(ParameterInstancePtr instance) { instances_.push_back(std::move(instance)); }
  const std::vector<ParameterInstancePtr>& instances() const { return instances_; }
  // The first held instance of that name; null when none.
  ParameterInstancePtr find(const std::string& name) const;
  const ParameterContainer& model() const { return *model_; }

 protected:
  // A new instance of the parameter, decoded; null when the bytes end early.
  static ParameterInstancePtr decodeOne(const ParameterModelPtr& parameter, IBuffer* in,
                                        DecodeLimits& limits);

 private:
  const ParameterContainer* model_;
  std::vector<ParameterInstancePtr> instances_;
};

class RequestInstance : public ParameterInstanceContainer {
 public:
  explicit RequestInstance(const RequestModel* model)
      : ParameterInstanceContainer(model), request_(model) {}

  // The query id, then the parameters, straight into the caller's buffer. No room for the id:
  // error line "Insufficient buffer space". `error` and `message` are left to the caller.
  [[nodiscard]] bool encode(OBuffer* out, int& error, std::string& message) const;
  // The id must be the model's; then the parameters.
  [[nodiscard]] bool decode(IBuffer* in);

  const RequestModel& requestModel() const { return *request_; }

 private:
  const RequestModel* request_;
};

class ResponseInstance : public ParameterInstanceContainer {
 public:
  explicit ResponseInstance(const ResponseModel* model)
      : ParameterInstanceContainer(model), response_(model) {}

  [[nodiscard]] bool encode(OBuffer* out, int& error, std::string& message) const;
  // The parameters, each traced with its JSON value as it is read.
  [[nodiscard]] bool decode(IBuffer* in);

  const ResponseModel& responseModel() const { return *response_; }

 private:
  const ResponseModel* response_;
};

}  // namespace trelk
