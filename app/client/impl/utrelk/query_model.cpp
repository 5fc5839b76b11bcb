#include "app/client/impl/utrelk/query_model.h"

#include <iterator>

#include "base/log.h"

TRELK_LOG_REGISTER(MICROPROTO)

namespace trelk {

namespace {

// Indexed by parameter_type_t.
const char* const kTypeNames[] = {"uint8", "uint16", "uint32", "int8", "int16",
                                  "int32", "float",  "double", "raw",  "list"};
constexpr int kTypeCount = static_cast<int>(std::size(kTypeNames));

}  // namespace

QueryModel::~QueryModel() { TLOG_TRACE << "query model destroyed " << name; }

bool parseParameterType(parameter_type_t& type, const std::string& text) {
  for (int i = 0; i < kTypeCount; ++i) {
    if (text == kTypeNames[i]) {
      type = static_cast<parameter_type_t>(i);
      return true;
    }
  }
  return false;
}

bool parseParameterRepresentation(parameter_representation_t& representation,
                                  const std::string& text) {
  if (text != "hex") return false;
  representation = REPRESENTATION_HEX;
  return true;
}

const char* parameterTypeToString(parameter_type_t type) {
  const int index = static_cast<int>(type);
  return index >= 0 && index < kTypeCount ? kTypeNames[index] : "unknown";
}

}  // namespace trelk
