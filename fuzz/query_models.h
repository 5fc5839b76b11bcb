/*
 * Supplies a fixed XML text holding two query definitions and hands out the parsed model of either
 * by name. The text is parsed on the first call of fuzzQuery and the resulting map is kept for the
 * rest of the process, so later inputs pay only for a lookup. Both ways to fail, a text that does
 * not parse and a name that is not in it, stop the process.
 */
#pragma once
// Interface definitions the query fuzz targets call: every type in request and response, and one
// without floating types, whose values survive a decode and encode unchanged.
#include <string>

#include "app/client/impl/utrelk/query_model_factory.h"

namespace trelk {
namespace fuzz {

// In "all", the request gives defaults to u16 (7) and i32 (-1), while the response has none. Its
// outer list holds a list of its own and one without members. The request of "exact" is empty, so
// only its response carries values.
inline const char* allTypesDefinition() {
  return "<utrelk_queries><query id=\"16909060\" name=\"all\">"
         "<request>"
         "<parameter name=\"u8\" type=\"uint8\"/><parameter name=\"u16\" type=\"uint16\" "
         "default=\"7\"/>"
         "<parameter name=\"u32\" type=\"uint32\"/><parameter name=\"i8\" type=\"int8\"/>"
         "<parameter name=\"i16\" type=\"int16\"/><parameter name=\"i32\" type=\"int32\" "
         "default=\"-1\"/>"
         "<parameter name=\"f\" type=\"float\"/><parameter name=\"d\" type=\"double\"/>"
         "<parameter name=\"raw\" type=\"raw\"/><parameter name=\"hex\" type=\"raw\" "
         "representation=\"hex\"/>"
         "<list name=\"list\"><parameter name=\"x\" type=\"uint8\"/>"
         "<list name=\"inner\"><parameter name=\"r\" type=\"raw\"/></list><list "
         "name=\"empty\"/></list>"
         "</request>"
         "<response>"
         "<parameter name=\"u8\" type=\"uint8\"/><parameter name=\"u16\" type=\"uint16\"/>"
         "<parameter name=\"u32\" type=\"uint32\"/><parameter name=\"i8\" type=\"int8\"/>"
         "<parameter name=\"i16\" type=\"int16\"/><parameter name=\"i32\" type=\"int32\"/>"
         "<parameter name=\"f\" type=\"float\"/><parameter name=\"d\" type=\"double\"/>"
         "<parameter name=\"raw\" type=\"raw\"/><parameter name=\"hex\" type=\"raw\" "
         "representation=\"hex\"/>"
         "<list name=\"list\"><parameter name=\"x\" type=\"uint8\"/>"
         "<list name=\"inner\"><parameter name=\"r\" type=\"raw\"/></list><list "
         "name=\"empty\"/></list>"
         "</response>"
         "</query>"
         "<query id=\"2\" name=\"exact\"><request/><response>"
         "<parameter name=\"u16\" type=\"uint16\"/><parameter name=\"i8\" type=\"int8\"/>"
         "<parameter name=\"raw\" type=\"raw\"/><parameter name=\"hex\" type=\"raw\" "
         "representation=\"hex\"/>"
         "<list name=\"list\"><parameter name=\"i32\" type=\"int32\"/><list name=\"empty\"/></list>"
         "</response></query>"
         "</utrelk_queries>";
}

// The query of that name in the definition above; traps when it does not read.
inline QueryModelPtr fuzzQuery(const char* name) {
  // A function-local static is initialised once, even when threads arrive together. The handler
  // and the error code live only during that parse.
  static const QueryMapPtr queries = [] {
    FormattedErrorHandler handler;
    int error = 0;
    QueryMapPtr read = QueryModelFactory(&handler, allTypesDefinition()).findAll(error);
    if (read == nullptr) __builtin_trap();
    return read;
  }();
  const auto found = queries->find(name);
  // Only "all" and "exact" pass; dereferencing the end iterator for another name would be
  // undefined.
  if (found == queries->end()) __builtin_trap();
  return found->second;
}

}  // namespace fuzz
}  // namespace trelk
