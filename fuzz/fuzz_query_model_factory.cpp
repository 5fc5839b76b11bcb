// Interface definitions: the XML of a device's queries, from driver bundles and callers.
// Properties: no crash, and every definition that reads is a consistent model.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/client/impl/utrelk/query_model_factory.h"

namespace {

// Recurses into the element parameters of lists. The top container is depth 0, so a list inside a
// list puts its elements at depth 2; depth kMaxListDepth itself still passes, and the check before
// the loop also bounds this recursion.
void checkParameters(const trelk::ParameterContainer& container, size_t depth) {
  if (depth > trelk::kMaxListDepth) __builtin_trap();
  for (const trelk::ParameterModelPtr& p : container.parameters) {
    if (p == nullptr || static_cast<int>(p->type) < 0 || static_cast<int>(p->type) > 9)
      __builtin_trap();
    // Compares two truth values, so both a list without element parameters and a non-list that has
    // them trap.
    if ((p->type == trelk::PARAMETER_LIST) != (p->elementParameters != nullptr)) __builtin_trap();
    if (p->elementParameters != nullptr) checkParameters(*p->elementParameters, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  trelk::FormattedErrorHandler handler;
  int error = 0;
  trelk::QueryMapPtr queries = trelk::QueryModelFactory(&handler, xml).findAll(error);
  if (queries == nullptr) {
    if (error != 2000023) __builtin_trap();
    return 0;
  }
  for (const auto& entry : *queries) {
    const trelk::QueryModel& q = *entry.second;
    // The back pointers are compared by address: request and response must point to the very model
    // the map holds, not to an equal copy.
    if (entry.first != q.name || q.request.queryId != q.id || q.request.query != &q ||
        q.response.query != &q) {
      __builtin_trap();
    }
    checkParameters(q.request, 0);
    checkParameters(q.response, 0);
  }
  (void)handler.stringError();
  return 0;
}
