#include "app/client/impl/utrelk/query_model_factory.h"

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "query_test_support.h"
#include "support/capture_log.h"
#include "support/run_program.h"
#include "util/trelk_events.h"

namespace trelk {
namespace {

using test::fileText;
using test::readDefinition;
using test::utrelkDataFile;

void dumpParameters(const ParameterContainer& container, const std::string& indent,
                    std::ostream& out) {
  for (const ParameterModelPtr& p : container.parameters) {
    if (p->type == PARAMETER_LIST) {
      out << indent << "list " << p->name << "\n";
      dumpParameters(*p->elementParameters, indent + " ", out);
    } else {
      out << indent << "parameter " << p->name << " " << parameterTypeToString(p->type)
          << " default=" << p->defaultValue << " hex=" << (p->representation == REPRESENTATION_HEX)
          << "\n";
    }
  }
}

// Names, ids, types and order of every query, in map order.
std::string dump(const QueryMap& queries) {
  std::ostringstream out;
  for (const auto& entry : queries) {
    const QueryModel& q = *entry.second;
    out << "query " << entry.first << " name=" << q.name << " id=" << q.id
        << " request.id=" << q.request.queryId << " template=" << q.templateName
        << " description=" << q.description << " json=" << q.response.jsonFormat << "\n";
    EXPECT_EQ(q.request.query, &q);
    EXPECT_EQ(q.response.query, &q);
    out << " request\n";
    dumpParameters(q.request, "  ", out);
    out << " response\n";
    dumpParameters(q.response, "  ", out);
  }
  return out.str();
}

// The same dump made by python3's xml.etree from the file: an independent reader of the
// document, with the definition's rules written out once more.
const char* const kEtreeDump = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
def params(node, indent, out):
    for c in node:
        if c.tag == 'list':
            out.append('%slist %s' % (indent, c.get('name')))
            params(c, indent + ' ', out)
        elif c.tag == 'parameter':
            out.append('%sparameter %s %s default=%s hex=%d' % (indent, c.get('name'), c.get('type'),
                       c.get('default', ''), c.get('representation') == 'hex'))
queries = {}
for q in root.findall('query'):
    name = q.get('name')
    qid = int(q.get('id')) % 2**32
    out = ['query %s name=%s id=%d request.id=%d template=%s description=%s json=%d' % (
        name, name, qid, qid, q.get('template', name + '.tpt'), q.get('description', name),
        'json' in q.find('response').get('format', ''))]
    out.append(' request')
    params(q.find('request'), '  ', out)
    out.append(' response')
    params(q.find('response'), '  ', out)
    queries[name] = out
for name in sorted(queries):
    for line in queries[name]:
        print(line)
)PY";

TEST(QueryModelFactoryTest, IndentedAndCompactFilesGiveTheDumpThatXmlEtreeReads) {
  int error = 0;
  QueryMapPtr indented = readDefinition(fileText(utrelkDataFile("indented.xml")), error);
  QueryMapPtr compact = readDefinition(fileText(utrelkDataFile("compact.xml")), error);
  ASSERT_NE(indented, nullptr) << error;
  ASSERT_NE(compact, nullptr) << error;
  EXPECT_EQ(dump(*indented), dump(*compact));

  std::string reference;
  ASSERT_EQ(test::runProgram({"python3", "-c", kEtreeDump, utrelkDataFile("indented.xml")}, "",
                             reference),
            0);
  EXPECT_EQ(dump(*indented), reference);
  std::string compactReference;
  ASSERT_EQ(test::runProgram({"python3", "-c", kEtreeDump, utrelkDataFile("compact.xml")}, "",
                             compactReference),
            0);
  EXPECT_EQ(reference, compactReference);
}

TEST(QueryModelFactoryTest, TheLaterDuplicateWinsAndCommentsAndOtherElementsAreSkipped) {
  int error = 0;
  QueryMapPtr queries = readDefinition(fileText(utrelkDataFile("indented.xml")), error);
  ASSERT_NE(queries, nullptr);
  ASSERT_EQ(queries->size(), 3u);
  const QueryModel& later = *queries->at("get_name");
  EXPECT_EQ(later.description, "The later get_name");
  EXPECT_EQ(later.id, 4294967295u);  // "-1"
  ASSERT_EQ(later.request.parameters.size(), 1u);
  EXPECT_EQ(later.request.parameters[0]->defaultValue, "en");
  // The comment between the two request parameters of set_level is no parameter.
  const QueryModel& setLevel = *queries->at("set_level");
  ASSERT_EQ(setLevel.request.parameters.size(), 2u);
  EXPECT_EQ(setLevel.request.parameters[1]->name, "key");
  EXPECT_EQ(setLevel.templateName, "level.tpt");
  EXPECT_EQ(setLevel.description, "Sets the level");
}

TEST(QueryModelFactoryTest, JsonFlagNeedsLowerCaseJsonInTheFormat) {
  const struct {
    const char* response;
    bool json;
  } rows[] = {
      {"<response format=\"application/json\"/>", true},
      {"<response format=\"json\"/>", true},
      {"<response format=\"xjsonx\"/>", true},
      {"<response format=\"JSON\"/>", false},
      {"<response format=\"application/Json\"/>", false},
      {"<response format=\"\"/>", false},
      {"<response/>", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.response);
    int error = 0;
    QueryMapPtr queries =
        readDefinition(std::string("<utrelk_queries><query id=\"1\" name=\"q\"><request/>") +
                           row.response + "</query></utrelk_queries>",
                       error);
    ASSERT_NE(queries, nullptr);
    EXPECT_EQ(queries->at("q")->response.jsonFormat, row.json);
  }
}

TEST(QueryModelFactoryTest, DefaultsOfTemplateDescriptionAndAcceptedIds) {
  const struct {
    const char* id;
    uint32_t value;
  } rows[] = {{"+7", 7}, {"-1", 4294967295u}, {"0", 0}, {"4294967295", 4294967295u}, {"007", 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    int error = 0;
    QueryMapPtr queries =
        readDefinition(std::string("<utrelk_queries><query id=\"") + row.id +
                           "\" name=\"n\"><request/><response/></query></utrelk_queries>",
                       error);
    ASSERT_NE(queries, nullptr);
    const QueryModel& q = *queries->at("n");
    EXPECT_EQ(q.id, row.value);
    EXPECT_EQ(q.request.queryId, row.value);
    EXPECT_EQ(q.templateName, "n.tpt");
    EXPECT_EQ(q.description, "n");
    EXPECT_TRUE(q.request.parameters.empty());
  }
}

TEST(QueryModelFactoryTest, MarkupAndWhiteSpaceAroundTheDocumentElementAreAccepted) {
  const std::string query = "<query id=\"1\" name=\"q\"><request/><response/></query>";
  for (const std::string& xml :
       {"\n  <utrelk_queries>" + query + "</utrelk_queries>\n",
        "<!-- before -->\n<utrelk_queries>" + query + "</utrelk_queries><!-- after -->",
        "<?xml version=\"1.0\"?><!DOCTYPE utrelk_queries><utrelk_queries>" + query +
            "</utrelk_queries>",
        "<?xml version=\"1.0\"?><device><utrelk_queries>" + query + "</utrelk_queries></device>"}) {
    SCOPED_TRACE(xml);
    int error = 0;
    QueryMapPtr queries = readDefinition(xml, error);
    ASSERT_NE(queries, nullptr);
    EXPECT_EQ(queries->count("q"), 1u);
  }
}

TEST(QueryModelFactoryTest, TextBetweenElementsIsSkipped) {
  int error = 0;
  QueryMapPtr queries = readDefinition(
      "<utrelk_queries>words<query id=\"1\" name=\"q\">more<request>a<parameter name=\"x\" "
      "type=\"uint8\"/>b"
      "</request><response>c</response></query>tail</utrelk_queries>",
      error);
  ASSERT_NE(queries, nullptr);
  ASSERT_EQ(queries->at("q")->request.parameters.size(), 1u);
  EXPECT_TRUE(queries->at("q")->response.parameters.empty());
}

std::string nestedLists(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += "<list name=\"l" + std::to_string(i) + "\">";
    close += "</list>";
  }
  return open + "<parameter name=\"x\" type=\"uint8\"/>" + close;
}

std::string oneQuery(const std::string& query) {
  return "<utrelk_queries>" + query + "</utrelk_queries>";
}

std::string requestOf(const std::string& parameters) {
  return oneQuery("<query id=\"1\" name=\"q\"><request>" + parameters +
                  "</request><response/></query>");
}

TEST(QueryModelFactoryTest, ListsNestUpToTheLimit) {
  int error = 0;
  QueryMapPtr queries = readDefinition(requestOf(nestedLists(kMaxListDepth)), error);
  ASSERT_NE(queries, nullptr) << error;
  const ParameterContainer* level = &queries->at("q")->request;
  for (size_t i = 0; i < kMaxListDepth; ++i) {
    ASSERT_EQ(level->parameters.size(), 1u);
    ASSERT_EQ(level->parameters[0]->type, PARAMETER_LIST);
    level = level->parameters[0]->elementParameters.get();
  }
  ASSERT_EQ(level->parameters.size(), 1u);
  EXPECT_EQ(level->parameters[0]->type, PARAMETER_UINT8);
}

TEST(QueryModelFactoryTest, EveryBadPartFailsTheWholeDocumentWithItsWarning) {
  const struct {
    const char* what;
    std::string xml;
    const char* warning;  // null: no warning line at all
  } rows[] = {
      {"no id", oneQuery("<query name=\"q\"><request/><response/></query>"), nullptr},
      {"id with a blank", oneQuery("<query id=\"7 \" name=\"q\"><request/><response/></query>"),
       "Bad query id ('7 ') in model input: "},
      {"empty id", oneQuery("<query id=\"\" name=\"q\"><request/><response/></query>"),
       "Bad query id ('') in model input: "},
      {"id over 32 bits",
       oneQuery("<query id=\"4294967296\" name=\"q\"><request/><response/></query>"),
       "Bad query id ('4294967296') in model input: "},
      {"hex id", oneQuery("<query id=\"0x10\" name=\"q\"><request/><response/></query>"),
       "Bad query id ('0x10')"},
      {"no name", oneQuery("<query id=\"1\"><request/><response/></query>"),
       "Invalid query name (empty)"},
      {"no request", oneQuery("<query id=\"1\" name=\"q\"><response/></query>"), nullptr},
      {"no response", oneQuery("<query id=\"1\" name=\"q\"><request/></query>"), nullptr},
      {"parameter without name", requestOf("<parameter type=\"uint8\"/>"),
       "Invalid parameter name (empty)"},
      {"representation HEX",
       requestOf("<parameter name=\"x\" type=\"raw\" representation=\"HEX\"/>"), nullptr},
      {"representation empty",
       requestOf("<parameter name=\"x\" type=\"raw\" representation=\"\"/>"), nullptr},
      {"no type", requestOf("<parameter name=\"x\"/>"), "mo parameter type"},
      {"empty type", requestOf("<parameter name=\"x\" type=\"\"/>"),
       "Invalid parameter type (empty)"},
      {"unknown type", requestOf("<parameter name=\"x\" type=\"uint7\"/>"), nullptr},
      {"type in capitals", requestOf("<parameter name=\"x\" type=\"UINT8\"/>"), nullptr},
      {"parameter of type list", requestOf("<parameter name=\"x\" type=\"list\"/>"),
       "Parameter 'x' of type list must be a list element"},
      {"list without name", requestOf("<list><parameter name=\"x\" type=\"uint8\"/></list>"),
       "Invalid parameter name (empty)"},
      {"bad parameter inside a list",
       requestOf(
           "<list name=\"l\"><parameter name=\"a\" type=\"uint8\"/><parameter name=\"x\"/></list>"),
       "mo parameter type"},
      {"bad parameter in a response",
       oneQuery("<query id=\"1\" name=\"q\"><request/><response><parameter name=\"x\" "
                "type=\"\"/></response></query>"),
       "Invalid parameter type (empty)"},
      {"lists too deep", requestOf(nestedLists(kMaxListDepth + 1)),
       "Lists nested deeper than 16 levels"},
      {"one bad query among good ones",
       oneQuery("<query id=\"1\" name=\"a\"><request/><response/></query><query id=\"x\" "
                "name=\"b\"><request/>"
                "<response/></query>"),
       "Bad query id ('x')"},
      {"no query", oneQuery(""), nullptr},
      {"other root", "<queries><query id=\"1\" name=\"q\"><request/><response/></query></queries>",
       nullptr},
      {"query not below the root",
       oneQuery("<group><query id=\"1\" name=\"q\"><request/><response/></query></group>"),
       nullptr},
      {"empty text", "", nullptr},
      {"only markup", "<?xml version=\"1.0\"?><!-- c -->", nullptr},
      {"two document elements",
       oneQuery("<query id=\"1\" name=\"q\"><request/><response/></query>") + "<x/>", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::ScopedCaptureLog log;
    int error = 0;
    EXPECT_EQ(readDefinition(row.xml, error), nullptr);
    EXPECT_EQ(error, Event::QUERY_MODEL_PARSE_ERROR);
    ASSERT_TRUE(log->flush());
    size_t warnings = 0;
    for (const auto& line : log->lines()) warnings += line.level == LogMask::WARN;
    if (row.warning == nullptr) {
      EXPECT_EQ(warnings, 0u);
    } else {
      EXPECT_EQ(warnings, 1u);
      EXPECT_TRUE(log->waitFor(row.warning));
    }
  }
}

TEST(QueryModelFactoryTest, MissingRequestOrResponseIsLoggedAtDebugLevel) {
  const struct {
    std::string xml;
    const char* line;
  } rows[] = {
      {oneQuery("<query id=\"1\" name=\"q\"><response/></query>"), "No request found"},
      {oneQuery("<query id=\"1\" name=\"q\"><request/></query>"), "No response found"},
      {oneQuery("<query id=\"1\" name=\"q\"><request/><response/></query>"),
       "No request parameters found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    test::ScopedCaptureLog log;
    (void)Log::enableEnum(Log::MICROPROTO, LogMask::DBG, __FILE__, __LINE__);
    int error = 0;
    (void)readDefinition(row.xml, error);
    EXPECT_TRUE(log->waitFor(row.line));
  }
}

TEST(QueryModelFactoryTest, XmlErrorsReachTheHandlerOfTheRunningCallOnly) {
  FormattedErrorHandler handler;
  int error = 0;
  EXPECT_EQ(readDefinition("<utrelk_queries><query></utrelk_queries>", error, &handler), nullptr);
  EXPECT_EQ(error, Event::QUERY_MODEL_PARSE_ERROR);
  ASSERT_FALSE(handler.ok());
  ASSERT_EQ(handler.errors().size(), 1u);
  EXPECT_EQ(handler.errors()[0].rfind(
                "Model parse error in document : Mismatched close tag </utrelk_queries>", 0),
            0u)
      << handler.errors()[0];
  EXPECT_EQ(handler.stringError(),
            "The following error(s) occurred: \n   " + handler.errors()[0] + "\n");

  handler.reset();
  EXPECT_EQ(readDefinition("<utrelk_queries/><x/>", error, &handler), nullptr);
  ASSERT_EQ(handler.errors().size(), 1u);
  EXPECT_EQ(
      handler.errors()[0],
      "Model parse error in document : <x> cannot be a second root node after <utrelk_queries>");

  // Between calls no handler is in effect: a message is dropped.
  xmlErrorCallback("stray message");
  EXPECT_EQ(handler.errors().size(), 1u);
  handler.reset();
  EXPECT_TRUE(handler.ok());
  EXPECT_EQ(handler.stringError(), "The following error(s) occurred: \n");

  // A good definition reports nothing.
  EXPECT_NE(readDefinition(fileText(utrelkDataFile("indented.xml")), error, &handler), nullptr);
  EXPECT_TRUE(handler.ok());
}

TEST(QueryModelFactoryTest, ConcurrentCallsKeepTheirMessagesApart) {
  constexpr int kRounds = 200;
  std::atomic<int> mixed{0};
  auto worker = [&mixed](const std::string& tag) {
    const std::string xml = "<" + tag + "><inner></" + tag + ">";
    for (int i = 0; i < kRounds; ++i) {
      FormattedErrorHandler handler;
      int error = 0;
      if (readDefinition(xml, error, &handler) != nullptr) ++mixed;
      if (handler.errors().size() != 1 ||
          handler.errors()[0].find("</" + tag + ">") == std::string::npos)
        ++mixed;
    }
  };
  std::thread a(worker, "alpha");
  std::thread b(worker, "beta");
  a.join();
  b.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace trelk
