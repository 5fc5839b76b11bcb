#pragma once
// The toolbox of the device pages: sets a page's template symbols as parameters of the request
// context, makes the HTML rows of the generated form and result pages, finds a query's driver
// template in the device's bundle, renders skin and driver templates, and makes the descriptor
// of a device's bundle from its cached connection. Made on the stack for one command run.
//
// Rows hold names and values of the device's interface definition and replies, HTML-escaped:
// they must never become markup in the web UI, which holds the session key.
#include <memory>
#include <string>

#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "app/client/impl/utrelk/query_instance.h"
#include "app/client/impl/utrelk/query_model.h"

namespace trelk {

class MagicContext;
struct ParameterModel;

class MagicRenderingHelper {
 public:
  // The value of "show_legend": set when the form has at least one input.
  static constexpr const char* kShowLegend = "1";

  // `context` is not owned and outlives the helper.
  explicit MagicRenderingHelper(MagicContext* context) : context_(context) {}

  // "_query", "_description", "_email", with a cached connection "_hw_version" and
  // "_connection_type", then "_host". False for an empty model or a URL without host.
  bool populateCommonSymbols(const QueryModelPtr& model);
  // "_host"; false, nothing set, for a URL without host.
  bool populateHostSymbol();
  // One symbol per response parameter (its value text), the hashes "_RESPONSE" and "_REQUEST".
  bool populateMapSymbols(const QueryInstancePtr& instance);
  // "input_rows" (one row per request parameter), "show_legend" when there is one, and the common
  // symbols. False for an empty model.
  bool populateInputRowsFromRequest(const QueryModelPtr& model);
  // "output_rows" (one row per response parameter) and the common symbols. False for an empty
  // instance.
  bool populateOutputRowsFromResponse(const QueryInstancePtr& instance);

  // Renders the template file into the answer; true.
  bool renderView(const std::string& templatePath);
  // Renders the skin's template into the answer; true.
  bool renderPluginView(const std::string& name);
  // Renders the driver template `name` of the context URL's device; false when it has no path.
  bool renderUserView(const std::string& name);

  // <user data>/html_dd/<host>/trelk/<name>, whether it exists or not. False for a name that is
  // absolute or has a ".." part, no user data directory or a URL without usable host.
  static bool calcUserTemplatePath(const std::string& url, const std::string& name,
                                   std::string& path);
  // The full path of the skin template `name` of the skin the context URL's scheme names ("trelk"
  // for none, or one that is no plain folder name).
  bool calcPluginTemplatePath(const std::string& name, std::string& path);
  // From the cached connection of `host`, else the plain descriptor (a warning); never null.
  static HtmlDeviceDriverDescriptorPtr createHtmlDdDescriptor(MagicContext& context,
                                                              const std::string& host);

  // The form row of one request parameter and the result row of one value, escaped.
  static std::string inputRow(const ParameterModel& parameter);
  static std::string outputRow(const std::string& name, const std::string& value);

 private:
  MagicContext* context_;
};

}  // namespace trelk
