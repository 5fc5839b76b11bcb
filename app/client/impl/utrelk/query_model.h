#pragma once
// The model of a device's interface: the queries it offers, each a request/response pair of typed
// parameters, as read from its interface definition (query_model_factory.h). A finished model is
// immutable and shared by every call made with it; any thread may read it without a lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trelk {

// The type of a parameter and its name in the interface definition. Wire forms:
//   0 uint8   1 byte          3 int8   1 byte          6 float   4 bytes (integer part)
//   1 uint16  2 bytes BE      4 int16  2 bytes BE      7 double  8 bytes (integer part)
//   2 uint32  4 bytes BE      5 int32  4 bytes BE      8 raw     u16 length, bytes
//                                                      9 list    u16 count, elements
enum parameter_type_t : int {
  PARAMETER_UINT8 = 0,
  PARAMETER_UINT16 = 1,
  PARAMETER_UINT32 = 2,
  PARAMETER_INT8 = 3,
  PARAMETER_INT16 = 4,
  PARAMETER_INT32 = 5,
  PARAMETER_FLOAT = 6,
  PARAMETER_DOUBLE = 7,
  PARAMETER_RAW = 8,
  PARAMETER_LIST = 9,
};

// How a raw parameter's text form reads: the bytes themselves, or two hex digits a byte.
enum parameter_representation_t : int {
  REPRESENTATION_PLAIN = 0,
  REPRESENTATION_HEX = 1,
};

class ParameterContainer;
class QueryModel;

struct ParameterModel {
  std::string name;
  parameter_type_t type = PARAMETER_UINT8;
  std::string defaultValue;  // empty: the parameter has no default
  parameter_representation_t representation = REPRESENTATION_PLAIN;
  // The parameters of each element of a list; null for every other type.
  std::shared_ptr<const ParameterContainer> elementParameters;
};

typedef std::shared_ptr<const ParameterModel> ParameterModelPtr;

// The parameters of a request, a response or a list element, in document order, which is the
// wire order.
class ParameterContainer {
 public:
  std::vector<ParameterModelPtr> parameters;
};

class RequestModel : public ParameterContainer {
 public:
  uint32_t queryId = 0;               // written first on the wire
  const QueryModel* query = nullptr;  // the owner; not owned
};

class ResponseModel : public ParameterContainer {
 public:
  bool jsonFormat = false;            // the web UI answers with the call's JSON text
  const QueryModel* query = nullptr;  // the owner; not owned
};

class QueryModel : public std::enable_shared_from_this<QueryModel> {
 public:
  QueryModel() {
    request.query = this;
    response.query = this;
  }
  // Logs the model's end at trace level.
  ~QueryModel();
  // The request and response point back at this object.
  QueryModel(const QueryModel&) = delete;
  QueryModel& operator=(const QueryModel&) = delete;

  std::string name;  // the key of the query map
  std::string description;
  uint32_t id = 0;
  RequestModel request;
  ResponseModel response;
  std::string templateName;  // the web UI's template file
};

typedef std::shared_ptr<const QueryModel> QueryModelPtr;
// Query name to model; a later query of the same name replaced an earlier one.
typedef std::map<std::string, QueryModelPtr> QueryMap;
typedef std::shared_ptr<const QueryMap> QueryMapPtr;

// One of the ten names of the type table; false (type untouched) for any other text.
[[nodiscard]] bool parseParameterType(parameter_type_t& type, const std::string& text);
// True, and hex, only for exactly "hex"; false (representation untouched) otherwise.
[[nodiscard]] bool parseParameterRepresentation(parameter_representation_t& representation,
                                                const std::string& text);
// The table's name of a type; "unknown" outside the ten values.
const char* parameterTypeToString(parameter_type_t type);

}  // namespace trelk
