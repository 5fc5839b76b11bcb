#include "app/client/impl/utrelk/query_model_factory.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <mxml.h>
#include <boost/lexical_cast.hpp>

#include "base/log.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(MICROPROTO)

namespace trelk {

namespace {

// One findAll at a time in the process: the parser's error callback is global state.
std::mutex g_parseMutex;
// The handler of the findAll that runs; null between runs.
std::atomic<TrelkXmlErrorHandler*> g_handler{nullptr};

// Makes a handler the one in effect for its lifetime.
class HandlerInEffect {
 public:
  explicit HandlerInEffect(TrelkXmlErrorHandler* handler) { g_handler.store(handler); }
  ~HandlerInEffect() { g_handler.store(nullptr); }
  HandlerInEffect(const HandlerInEffect&) = delete;
  HandlerInEffect& operator=(const HandlerInEffect&) = delete;
};

// Owns a loaded document.
class XmlTree {
 public:
  explicit XmlTree(mxml_node_t* top) : top_(top) {}
  ~XmlTree() {
    if (top_ != nullptr) mxmlDelete(top_);
  }
  XmlTree(const XmlTree&) = delete;
  XmlTree& operator=(const XmlTree&) = delete;
  mxml_node_t* top() const { return top_; }

 private:
  mxml_node_t* top_;
};

bool isElement(mxml_node_t* node) { return mxmlGetType(node) == MXML_ELEMENT; }

bool isElement(mxml_node_t* node, const char* name) {
  return isElement(node) && std::strcmp(mxmlGetElement(node), name) == 0;
}

// The first child element of that name; the parser's white-space text nodes are passed over.
mxml_node_t* childElement(mxml_node_t* parent, const char* name) {
  for (mxml_node_t* child = mxmlGetFirstChild(parent); child != nullptr;
       child = mxmlGetNextSibling(child)) {
    if (isElement(child, name)) return child;
  }
  return nullptr;
}

bool hasChildElement(mxml_node_t* parent) {
  for (mxml_node_t* child = mxmlGetFirstChild(parent); child != nullptr;
       child = mxmlGetNextSibling(child)) {
    if (isElement(child)) return true;
  }
  return false;
}

// Declarations, processing instructions, comments and DOCTYPE come as elements named "?..." and
// "!...": markup around the document's element, not part of it.
bool isMarkup(mxml_node_t* node) {
  const char* name = mxmlGetElement(node);
  return name[0] == '?' || name[0] == '!';
}

// The document's one element below the loader's node; null, with the parser's kind of message to
// the handler, when there are two.
mxml_node_t* documentElement(mxml_node_t* top) {
  mxml_node_t* found = nullptr;
  for (mxml_node_t* child = mxmlGetFirstChild(top); child != nullptr;
       child = mxmlGetNextSibling(child)) {
    if (!isElement(child) || isMarkup(child)) continue;
    if (found != nullptr) {
      xmlErrorCallback(("<" + std::string(mxmlGetElement(child)) +
                        "> cannot be a second root node after <" + mxmlGetElement(found) + ">")
                           .c_str());
      return nullptr;
    }
    found = child;
  }
  return found;
}

// The queries' element: the document element itself, else the first "utrelk_queries" below it.
mxml_node_t* findRoot(mxml_node_t* document) {
  if (isElement(document, "utrelk_queries")) return document;
  return mxmlFindElement(document, document, "utrelk_queries", nullptr, nullptr, MXML_DESCEND);
}

// Walks one document; every failure sets the error and returns false or null.
class DefinitionReader {
 public:
  explicit DefinitionReader(int& error) : error_(error) {}

  QueryMapPtr readAll(mxml_node_t* top) {
    mxml_node_t* document = documentElement(top);
    mxml_node_t* root = document != nullptr ? findRoot(document) : nullptr;
    mxml_node_t* first = root != nullptr ? childElement(root, "query") : nullptr;
    if (first == nullptr) return fail();
    auto queries = std::make_shared<QueryMap>();
    for (mxml_node_t* node = first; node != nullptr; node = mxmlGetNextSibling(node)) {
      if (!isElement(node, "query")) continue;
      std::shared_ptr<QueryModel> query = readQuery(node);
      if (query == nullptr) return nullptr;
      (*queries)[query->name] = query;
    }
    return queries;
  }

 private:
  std::nullptr_t fail() {
    error_ = Event::QUERY_MODEL_PARSE_ERROR;
    return nullptr;
  }

  std::shared_ptr<QueryModel> readQuery(mxml_node_t* node) {
    const char* idText = mxmlElementGetAttr(node, "id");
    if (idText == nullptr) return fail();
    uint32_t id = 0;
    try {
      id = boost::lexical_cast<unsigned int>(idText);
    } catch (const boost::bad_lexical_cast& e) {
      TLOG_WARN << "Bad query id ('" << LogUtil::quoted(idText)
                << "') in model input: " << e.what();
      return fail();
    }
    const char* name = mxmlElementGetAttr(node, "name");
    if (name == nullptr) {
      TLOG_WARN << "Invalid query name (empty)";
      return fail();
    }
    auto query = std::make_shared<QueryModel>();
    query->id = id;
    query->name = name;
    const char* templateName = mxmlElementGetAttr(node, "template");
    query->templateName = templateName != nullptr ? templateName : query->name + ".tpt";
    const char* description = mxmlElementGetAttr(node, "description");
    query->description = description != nullptr ? description : query->name;

    mxml_node_t* request = childElement(node, "request");
    if (request == nullptr) {
      TLOG_DEBUG << "No request found";
      return fail();
    }
    if (!readParameters(request, query->request, 0)) return nullptr;
    query->request.queryId = id;

    mxml_node_t* response = childElement(node, "response");
    if (response == nullptr) {
      TLOG_DEBUG << "No response found";
      return fail();
    }
    const char* format = mxmlElementGetAttr(response, "format");
    query->response.jsonFormat = format != nullptr && std::strstr(format, "json") != nullptr;
    if (!readParameters(response, query->response, 0)) return nullptr;
    return query;
  }

  // The "parameter" and "list" children in document order; other elements and text are passed
  // over. `depth` counts the lists around `parent`.
  bool readParameters(mxml_node_t* parent, ParameterContainer& container, size_t depth) {
    if (!hasChildElement(parent)) {
      TLOG_DEBUG << "No request parameters found";
      return true;
    }
    for (mxml_node_t* child = mxmlGetFirstChild(parent); child != nullptr;
         child = mxmlGetNextSibling(child)) {
      ParameterModelPtr parameter;
      if (isElement(child, "parameter")) {
        parameter = readParameter(child);
      } else if (isElement(child, "list")) {
        parameter = readList(child, depth);
      } else {
        continue;
      }
      if (parameter == nullptr) return false;
      container.parameters.push_back(parameter);
    }
    return true;
  }

  // The "name" of a parameter or list element; null, with the warning, when it has none.
  static const char* parameterName(mxml_node_t* node) {
    const char* name = mxmlElementGetAttr(node, "name");
    if (name == nullptr) TLOG_WARN << "Invalid parameter name (empty)";
    return name;
  }

  ParameterModelPtr readParameter(mxml_node_t* node) {
    const char* name = parameterName(node);
    if (name == nullptr) return fail();
    auto parameter = std::make_shared<ParameterModel>();
    parameter->name = name;
    if (const char* defaultValue = mxmlElementGetAttr(node, "default"))
      parameter->defaultValue = defaultValue;
    if (const char* representation = mxmlElementGetAttr(node, "representation")) {
      if (!parseParameterRepresentation(parameter->representation, representation)) return fail();
    }
    const char* type = mxmlElementGetAttr(node, "type");
    if (type == nullptr) {
      TLOG_WARN << "mo parameter type";
      return fail();
    }
    if (*type == '\0') {
      TLOG_WARN << "Invalid parameter type (empty)";
      return fail();
    }
    if (!parseParameterType(parameter->type, type)) return fail();
    if (parameter->type == PARAMETER_LIST) {
      // A list's elements are described by a list element; this one could carry none.
      TLOG_WARN << "Parameter '" << LogUtil::quoted(parameter->name)
                << "' of type list must be a list element";
      return fail();
    }
    return parameter;
  }

  ParameterModelPtr readList(mxml_node_t* node, size_t depth) {
    if (depth >= kMaxListDepth) {
      TLOG_WARN << "Lists nested deeper than " << kMaxListDepth << " levels";
      return fail();
    }
    const char* name = parameterName(node);
    if (name == nullptr) return fail();
    auto list = std::make_shared<ParameterModel>();
    list->name = name;
    list->type = PARAMETER_LIST;
    auto elements = std::make_shared<ParameterContainer>();
    if (!readParameters(node, *elements, depth + 1)) return nullptr;
    list->elementParameters = elements;
    return list;
  }

  int& error_;
};

}  // namespace

void xmlErrorCallback(const char* message) {
  TrelkXmlErrorHandler* handler = g_handler.load();
  if (handler != nullptr && message != nullptr) handler->report(message);
}

class QueryModelFactoryImpl {
 public:
  QueryModelFactoryImpl(TrelkXmlErrorHandler* handler, const std::string& xml)
      : handler_(handler), xml_(xml) {}

  QueryMapPtr findAll(int& error) {
    std::lock_guard<std::mutex> lock(g_parseMutex);
    HandlerInEffect inEffect(handler_);
    mxmlSetErrorCallback(xmlErrorCallback);
    // The text loads below a node of our own: on a parse error the parser leaves the nodes made so
    // far attached to it (without one it loses them), and deleting it frees them all.
    XmlTree tree(mxmlNewElement(MXML_NO_PARENT, "document"));
    if (tree.top() == nullptr ||
        mxmlLoadString(tree.top(), xml_.c_str(), MXML_NO_CALLBACK) == nullptr) {
      error = Event::QUERY_MODEL_PARSE_ERROR;
      return nullptr;
    }
    return DefinitionReader(error).readAll(tree.top());
  }

 private:
  TrelkXmlErrorHandler* handler_;
  std::string xml_;
};

QueryModelFactory::QueryModelFactory(TrelkXmlErrorHandler* handler, const std::string& xml)
    : impl_(std::make_unique<QueryModelFactoryImpl>(handler, xml)) {}

QueryModelFactory::~QueryModelFactory() = default;

QueryMapPtr QueryModelFactory::findAll(int& error) { return impl_->findAll(error); }

}  // namespace trelk
