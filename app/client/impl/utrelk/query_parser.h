#pragma once
// Turns the query string of a device URL into a filled request: either name=value pairs, one per
// request parameter (defaults fill the gaps), or one parameter "json" holding
// {"request": {...}}. Messages carry <b></b> around names: the web UI shows them as HTML.
#include <map>
#include <memory>
#include <string>

#include "app/client/impl/utrelk/query_instance.h"

namespace trelk {

class QueryParserImpl;

class QueryParser {
 public:
  QueryParser();
  ~QueryParser();
  QueryParser(const QueryParser&) = delete;
  QueryParser& operator=(const QueryParser&) = delete;

  // A new instance of the model with every request parameter filled, or null with `error` and
  // `message` set. `parameters` are values the caller already has (form fields); pairs of the
  // query string, URL-decoded, replace those of the same name.
  [[nodiscard]] QueryInstancePtr parse(const std::string& queryString,
                                       const std::map<std::string, std::string>& parameters,
                                       const QueryModelPtr& model, int& error,
                                       std::string& message);

 private:
  std::unique_ptr<QueryParserImpl> impl_;
};

}  // namespace trelk
