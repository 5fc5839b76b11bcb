#pragma once
// Shared by the interface-definition tests: the fixture definitions, reading them, and the bytes
// of an encoded request or response.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/utrelk/query_instance.h"
#include "app/client/impl/utrelk/query_model_factory.h"
#include "support/file_text.h"
#include "support/source_dir.h"
#include "util/buffer.h"

namespace trelk {
namespace test {

// The folder of the fixture definitions.
inline std::string utrelkDataDir() {
  return testSourcePath("app/client/impl/utrelk/data");
}

inline std::string utrelkDataFile(const std::string& name) { return utrelkDataDir() + "/" + name; }

// The definition's queries; null with `error` set when it does not read.
inline QueryMapPtr readDefinition(const std::string& xml, int& error,
                                  FormattedErrorHandler* handler = nullptr) {
  FormattedErrorHandler own;
  QueryModelFactory factory(handler != nullptr ? handler : &own, xml);
  return factory.findAll(error);
}

// The query of that name in the fixture definition (indented.xml); fails the test when absent.
inline QueryModelPtr fixtureQuery(const std::string& name) {
  int error = 0;
  QueryMapPtr queries = readDefinition(fileText(utrelkDataFile("indented.xml")), error);
  if (queries == nullptr || queries->count(name) == 0) {
    ADD_FAILURE() << "fixture query " << name << " missing (error " << error << ")";
    return nullptr;
  }
  return queries->at(name);
}

// A query of one request and one response parameter list, each the given XML.
inline QueryModelPtr queryWith(const std::string& request, const std::string& response,
                               uint32_t id = 1) {
  int error = 0;
  QueryMapPtr queries = readDefinition(
      "<utrelk_queries><query id=\"" + std::to_string(id) + "\" name=\"q\"><request>" + request +
          "</request><response>" + response + "</response></query></utrelk_queries>",
      error);
  if (queries == nullptr) {
    ADD_FAILURE() << "definition does not read (error " << error << ")";
    return nullptr;
  }
  return queries->at("q");
}

// The bytes a request encodes to in a buffer of `capacity`; `ok` is the encode's result.
inline std::vector<uint8_t> encodedRequest(const QueryInstance& call, bool& ok,
                                           size_t capacity = 1500) {
  OBufferOwner out(capacity);
  int error = 0;
  std::string message;
  ok = call.request().encode(&out, error, message);
  return out.toVector();
}

}  // namespace test
}  // namespace trelk
