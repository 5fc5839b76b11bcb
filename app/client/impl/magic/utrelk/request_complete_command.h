#pragma once
// The commands that write a device page without calling the device: the input form of a query,
// a template page of the device's driver, a static file of the driver and the list of the
// device's queries. Each is made for one request, runs once on the request's thread and holds no
// state: everything lives in the request's context and in the session's driver manager.
//
// handleUtrelkTaskComplete: true when the answer holds a document or an error page; false when
// nothing was produced (the web UI's dispatcher then reports a failed request).
#include <string>

namespace trelk {

class MagicContext;

class RequestCompleteCommand {
 public:
  // Skin templates of the generated pages.
  static constexpr const char* kShowFormTemplate = "show_form.tpt";
  static constexpr const char* kListQueriesTemplate = "list_queries.tpt";

  RequestCompleteCommand() = default;
  virtual ~RequestCompleteCommand() = default;
  RequestCompleteCommand(const RequestCompleteCommand&) = delete;
  RequestCompleteCommand& operator=(const RequestCompleteCommand&) = delete;

  virtual bool handleUtrelkTaskComplete(MagicContext* context) = 0;

  // "_message": the notice that the driver template at `templatePath` is missing (the path
  // HTML-escaped: the bundle names it).
  static void addMissingTemplateNotice(MagicContext* context, const std::string& templatePath);
};

// A URL whose whole query string is "_show_form": the query's form from the skin.
class ShowFormCommand : public RequestCompleteCommand {
 public:
  bool handleUtrelkTaskComplete(MagicContext* context) override;
};

// A path that names no query but has a template of its name (path + ".tpt") in the driver's
// static folder: that template. For a path that names a query: the query's driver template with
// empty values, or the form when the bundle lacks it.
class ShowTemplateCommand : public RequestCompleteCommand {
 public:
  bool handleUtrelkTaskComplete(MagicContext* context) override;
};

// A URL without path: the driver's default page, else the list of the device's queries.
class ShowQueryListCommand : public RequestCompleteCommand {
 public:
  bool handleUtrelkTaskComplete(MagicContext* context) override;
  // The first of "index.tpt", "index.html", "index.htm" that exists in `directory`, in `file`.
  // `name` is not used.
  static bool defaultPageExists(const std::string& directory, const std::string& name,
                                std::string& file);
};

// A file of the driver's static folder: a ".tpt" one rendered, any other sent with the mime type
// of its extension.
class ShowStaticDataCommand : public RequestCompleteCommand {
 public:
  bool handleUtrelkTaskComplete(MagicContext* context) override;
};

}  // namespace trelk
