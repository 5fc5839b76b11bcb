#pragma once
// Reads an interface definition, the XML text that describes a device's queries:
//
//   <utrelk_queries>
//     <query id="7" name="get_name" template="t.tpt" description="...">
//       <request> parameters </request>
//       <response format="application/json"> parameters </response>
//     </query> ...
//   </utrelk_queries>
//
// where the parameters are <parameter name="n" type="uint8" default="1" representation="hex"/>
// and <list name="l"> parameters of each element </list>, in wire order. The document has one
// element (declarations, comments and white space may surround it); when it is not
// utrelk_queries, the first utrelk_queries below it holds the queries.
#include <cstddef>
#include <memory>
#include <string>

#include "app/client/impl/utrelk/query_model.h"
#include "app/client/impl/utrelk/xml_error_handler.h"

namespace trelk {

// Lists nest at most this deep; a deeper definition fails. Everything that walks a model
// recursively (instances, JSON) is bounded by it.
constexpr size_t kMaxListDepth = 16;

class QueryModelFactoryImpl;

class QueryModelFactory {
 public:
  // Keeps the text and the handler (not owned; it must outlive findAll). Parses nothing yet.
  QueryModelFactory(TrelkXmlErrorHandler* handler, const std::string& xml);
  ~QueryModelFactory();
  QueryModelFactory(const QueryModelFactory&) = delete;
  QueryModelFactory& operator=(const QueryModelFactory&) = delete;

  // The queries of the whole definition, or null with `error` set (2000023) when any part of it
  // is bad; no map is ever partly returned. While it runs, the XML parser's messages go to the
  // handler. Calls are serialised process-wide, since the parser's error callback is global.
  [[nodiscard]] QueryMapPtr findAll(int& error);

 private:
  std::unique_ptr<QueryModelFactoryImpl> impl_;
};

// The XML parser's error callback: hands the message to the handler of the findAll that runs;
// drops it when none runs.
void xmlErrorCallback(const char* message);

}  // namespace trelk
