// Covers app/client/impl/magic/utrelk/request_classifier.cpp, request_complete_command.cpp,
// magic_rendering_helper.cpp, utrelk_request_helper.cpp and utrelk_controller*.cpp without a
// device call: the device pages a driver's bundle and interface definition make, through the
// web UI's handler (as the client API and the loopback front reach it) and through webui_cli.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/device_request_task.h"
#include "app/client/impl/magic/utrelk/magic_rendering_helper.h"
#include "app/client/impl/magic/utrelk/request_classifier.h"
#include "app/client/impl/magic/utrelk/request_complete_command.h"
#include "app/client/impl/magic/utrelk/utrelk_controller.h"
#include "app/client/impl/magic/utrelk/utrelk_controller_impl.h"
#include "app/client/impl/magic/utrelk/utrelk_request_helper.h"
#include "app/client/impl/utrelk/utrelk_connection_factory.h"
#include "app/common/connection/connection_factory.h"
#include "base/log.h"
#include "device_pages_rig.h"
#include "support/capture_log.h"
#include "util/buffer.h"
#include "util/string_utils.h"
#include "util/tsi.h"

namespace trelk {
namespace test {
namespace {

namespace fs = boost::filesystem;

// Gives each test a new rig with its own session and log capture, and two roads to a page. get()
// runs a URL through the whole handler and returns the finished answer. rig.context() makes a
// context that a test hands to one command or controller method, so the symbols the code set for
// the template can still be read from it afterwards. The second road also reaches commands the
// classifier would not pick for that URL. Bundles are files on disk, so a test can change them
// between two requests. The query model cache is outside the fixture and outlasts it.
class DevicePagesTest : public ::testing::Test {
 protected:
  DevicePagesTest() { Log::enableString("browser.all", __FILE__, __LINE__); }

  // The bundle of "h": the device's interface, a template of the path "t", a file of that name
  // too, a template of the query get_text's name, a page, an image, a folder, a template below
  // a folder and a folder whose name is an escaped "..".
  void bundleH() {
    // The driver's own folder trelk/ receives just the interface definition, so no query has a
    // template there until a test adds one. Several names collide on purpose: static/get_text.tpt
    // competes with the query get_text, static/t with static/t.tpt. static/x is the file that
    // "/a/../x" would reach if the dots were resolved.
    pages.bundle("h", kDeviceQueries,
                 {{"static/t.tpt", "T of @trelk_html(${_host})"},
                  {"static/t", "plain t"},
                  {"static/get_text.tpt", "static template of a query"},
                  {"static/page.html", "<p>page</p>"},
                  {"static/img.png", "PNG"},
                  {"static/x", "x"},
                  {"static/dir/inside.txt", "inside"},
                  {"static/sub/p.tpt", "P of @trelk_html(${_host}) ${v}"},
                  {"static/%2e%2e/y", "plain name"}});
  }
  WebUiRig::Answer get(const std::string& url) { return pages.rig.request(url); }

  // Declared before the rig, so capturing starts before the session is made and ends after the
  // session is gone.
  ScopedCaptureLog log;
  DevicePagesRig pages;
};

// Calls the classifier directly, without rendering, so that the order of its decisions shows:
// POST, root path, form request, query name, template, static file, and last no match.
TEST_F(DevicePagesTest, ClassifierTable) {
  bundleH();
  // A receiver that holds a POST turns "/nothing" into a device request, where the same path
  // without it is kNoSuchRequest.
  ApiPostDataReceiver post("Content-Length: 3\r\n\r\na=1", "application/x-www-form-urlencoded",
                           true);
  ApiPostDataReceiver plainGet("", "", false);
  // The form needs "_show_form" as the whole query string: with "&x=1" or "=1" the call goes to
  // the device. A trailing slash does not change the kind. Escapes in a path are not decoded:
  // "/%2e%2e/y" is static data because a folder has that literal name, while "/%2e%2e/x" names no
  // file and matches nothing. Text that does not parse as a URL, including one with a single slash
  // after the scheme, falls back to the query list.
  const struct {
    const char* url;
    PostDataReceiverInterface* receiver;
    int kind;
  } cases[] = {
      {"trelk://h/nothing", &post, RequestClassifier::kDeviceRequest},
      {"trelk://nodriver/nothing", &post, RequestClassifier::kDeviceRequest},
      {"trelk://nodriver/get_text", nullptr, RequestClassifier::kDeviceRequest},
      {"trelk://h", nullptr, RequestClassifier::kQueryList},
      {"trelk://h/", &plainGet, RequestClassifier::kQueryList},
      {"trelk://h///", nullptr, RequestClassifier::kQueryList},
      {"trelk://h?_show_form", nullptr, RequestClassifier::kQueryList},
      {"trelk://h/nothing?_show_form", nullptr, RequestClassifier::kShowForm},
      {"trelk://h/get_text?_show_form", nullptr, RequestClassifier::kShowForm},
      {"trelk://h/get_text?_show_form&x=1", nullptr, RequestClassifier::kDeviceRequest},
      {"trelk://h/get_text?_show_form=1", nullptr, RequestClassifier::kDeviceRequest},
      {"trelk://h/get_text", nullptr, RequestClassifier::kDeviceRequest},
      {"trelk://h/get_text/", nullptr, RequestClassifier::kDeviceRequest},
      {"trelk://h/t", nullptr, RequestClassifier::kShowTemplate},
      {"trelk://h/t/", nullptr, RequestClassifier::kShowTemplate},
      {"trelk://h/page.html", nullptr, RequestClassifier::kStaticData},
      {"trelk://h/dir", nullptr, RequestClassifier::kStaticData},
      {"trelk://h/dir/", nullptr, RequestClassifier::kStaticData},
      {"trelk://h/sub/p.tpt", nullptr, RequestClassifier::kStaticData},
      {"trelk://h/%2e%2e/y", nullptr, RequestClassifier::kStaticData},
      {"trelk://h/a/../x", nullptr, RequestClassifier::kNoSuchRequest},
      {"trelk://h/../h/static/x", nullptr, RequestClassifier::kNoSuchRequest},
      {"trelk://h/%2e%2e/x", nullptr, RequestClassifier::kNoSuchRequest},
      {"trelk://h/nothing", nullptr, RequestClassifier::kNoSuchRequest},
      {"not a url", nullptr, RequestClassifier::kQueryList},
      {"trelk:/h/get_text", nullptr, RequestClassifier::kQueryList},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestClassifier::classify(pages.rig.session, c.url, c.receiver), c.kind) << c.url;
  }
  // The log shows the numeric kind; 2 is kShowTemplate, as in the table's row for this URL.
  EXPECT_TRUE(log->waitFor("Classified URL trelk://h/t as kind 2"));
}

TEST_F(DevicePagesTest, TheFormOfAQueryHasOneEscapedRowPerParameter) {
  // The second parameter's name holds the characters that matter in markup. The XML parser turns
  // the entities into a<b"c'&, so the page has to escape the name again wherever it writes it.
  pages.bundle("h",
               "<utrelk_queries><query id=\"2\" name=\"set_level\"><request>"
               "<parameter name=\"N\" type=\"uint16\"/><parameter "
               "name=\"a&lt;b&quot;c&apos;&amp;\" type=\"raw\"/>"
               "</request><response/></query>"
               "<query id=\"4\" name=\"ping\"><request/><response/></query></utrelk_queries>");
  const auto page = get("trelk://h/set_level?_show_form");
  ASSERT_EQ(page.result, MagicHandler::kAnswered);
  EXPECT_EQ(page.mimeType, "text/html");
  EXPECT_NE(
      page.body.find(
          "<tr><td><label class=\"labelTemplate\" for=\"N\">N* (uint16)</label></td><td><input "
          "type=\"text\" id=\"N\" name=\"N\" class=\"inputTemplate\"/></td></tr>\n"),
      std::string::npos)
      << page.body;
  // The apostrophe comes back as a numeric entity, not as the named one the definition used; the
  // other characters keep their named entities.
  const std::string odd = "a&lt;b&quot;c&#39;&amp;";
  EXPECT_NE(page.body.find("for=\"" + odd + "\">" + odd + "* (raw)</label>"), std::string::npos)
      << page.body;
  // A null value, which pageFacts gives when python3 fails, has no forms, so the size check below
  // stops the test in that case too.
  const Json::Value facts = pageFacts(page.body);
  ASSERT_EQ(facts["forms"].size(), 1u) << page.body;
  // The action carries no "_show_form". Submitting the form therefore gives "/set_level?N=...",
  // which the classifier sends to the device instead of showing the form again.
  EXPECT_EQ(facts["forms"][0]["action"].asString(), "/set_level");
  EXPECT_EQ(facts["forms"][0]["method"].asString(), "get");
  EXPECT_EQ(facts["forms"][0]["inputs"][0].asString(), "N");
  // The HTML parser undoes the escaping and must arrive at the name the XML parser read, so the
  // browser submits the parameter under its true name.
  EXPECT_EQ(facts["forms"][0]["inputs"][1].asString(), "a<b\"c'&");
  EXPECT_TRUE(facts["ids"].isMember("legend"));
  EXPECT_EQ(facts["ids"]["header"].asString(), "set_level");

  // The symbols of the form: the legend only with parameters.
  for (const char* url : {"trelk://h/set_level?_show_form", "trelk://h/ping?_show_form"}) {
    SCOPED_TRACE(url);
    // The command is run on a context of its own because the finished page no longer tells which
    // symbols were set and which were left out.
    auto made = pages.rig.context(url);
    ASSERT_TRUE(ShowFormCommand().handleUtrelkTaskComplete(made->ctx.get()));
    MagicParameters& params = made->ctx->params();
    const bool hasParameters = std::string(url).find("set_level") != std::string::npos;
    EXPECT_EQ(params.isset("show_legend"), hasParameters);
    if (hasParameters) {
      EXPECT_EQ(params.get("show_legend"), MagicRenderingHelper::kShowLegend);
    }
    // A query without parameters leaves the rows empty, and with them the legend, so the two
    // checks go together.
    EXPECT_EQ(params.get("input_rows").empty(), !hasParameters);
    EXPECT_EQ(params.get("_host"), "h");
    // No cached connection for h: neither hardware version nor connection type.
    EXPECT_FALSE(params.isset("_hw_version"));
    EXPECT_FALSE(params.isset("_connection_type"));
  }
  // The same through the whole handler: the skin's template leaves out the legend element when its
  // symbol is missing.
  EXPECT_FALSE(pageFacts(get("trelk://h/ping?_show_form").body)["ids"].isMember("legend"));
}

TEST_F(DevicePagesTest, TheDeviceRootShowsItsDefaultPageElseTheListOfItsQueries) {
  bundleH();
  const auto list = get("trelk://h");
  ASSERT_EQ(list.result, MagicHandler::kAnswered);
  const Json::Value facts = pageFacts(list.body);
  std::vector<std::string> links;
  for (const Json::Value& link : facts["links"]) links.push_back(link.asString());
  // The links are sorted by name, not by the definition's order: ping has id 4 and still comes
  // second. Each leads to the query's form, so following one makes no device call.
  EXPECT_EQ(links, (std::vector<std::string>{"/get_text?_show_form", "/ping?_show_form",
                                             "/set_level?_show_form", "/status.json?_show_form"}))
      << list.body;
  auto made = pages.rig.context("trelk://h/");
  ASSERT_TRUE(ShowQueryListCommand().handleUtrelkTaskComplete(made->ctx.get()));
  // The map goes from name to description. status.json has no description in the definition, so
  // its name stands in.
  EXPECT_EQ(made->ctx->params().getHashParameters()["query_map"],
            (std::map<std::string, std::string>{{"get_text", "Reads the text"},
                                                {"ping", "Answers"},
                                                {"set_level", "Sets the level"},
                                                {"status.json", "status.json"}}));

  // index.tpt over index.html over index.htm.
  pages.put("h", "static/index.htm", "<p>htm</p>");
  // The default pages are added from the lowest rank to the highest. Each new file has to win over
  // those already there, and it has to be found without a new session.
  const auto htm = get("trelk://h/");
  EXPECT_EQ(htm.body, "<p>htm</p>");
  EXPECT_EQ(htm.mimeType, "text/html");
  pages.put("h", "static/index.html", "<p>html</p>");
  EXPECT_EQ(get("trelk://h").body, "<p>html</p>");
  pages.put("h", "static/index.tpt", "index of @trelk_html(${_host}) ${q}");
  // The URL is switched to "/index.tpt" without its query string, as the log line below shows, yet
  // ${q} still gives 1: the request's parameters have to survive that switch.
  EXPECT_EQ(get("trelk://h?q=1").body, "index of h 1");
  EXPECT_TRUE(log->waitFor("New URL forced (from trelk://h?q=1 to trelk://h/index.tpt)"));
}

TEST_F(DevicePagesTest, StaticFilesTemplatesAndTheirRefusals) {
  bundleH();
  // A .tpt file named with its extension is rendered, not sent as text: with "?v=2" the ${v} in
  // sub/p.tpt becomes 2 and the answer is text/html. Other files keep their bytes and get the mime
  // type of their extension.
  const struct {
    const char* url;
    const char* mimeType;  // null: no answer
    const char* body;
  } cases[] = {
      {"trelk://h/page.html", "text/html", "<p>page</p>"},
      {"trelk://h/img.png", "image/png", "PNG"},
      {"trelk://h/sub/p.tpt?v=2", "text/html", "P of h 2"},
      // The template of the path's name, not the file of that name.
      {"trelk://h/t", "text/html", "T of h"},
      {"trelk://h/%2e%2e/y", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto answer = get(c.url);
    // The classifier takes this path for static data, so the refusal comes from the step that
    // serves the file.
    if (!c.mimeType) {
      // No extension: the file reader answers nothing.
      EXPECT_EQ(answer.result, MagicHandler::kFailed);
      continue;
    }
    ASSERT_EQ(answer.result, MagicHandler::kAnswered);
    EXPECT_EQ(answer.mimeType, c.mimeType);
    EXPECT_EQ(answer.body, c.body);
  }
  // A ".." part leads nowhere: the static command refuses it even when asked directly.
  auto made = pages.rig.context("trelk://h/sub/../page.html");
  // Both static/sub and static/page.html exist, so resolving the dots would find a page. The
  // handler would not get this far, since the classifier already gives such paths kNoSuchRequest;
  // hence the direct call.
  EXPECT_FALSE(ShowStaticDataCommand().handleUtrelkTaskComplete(made->ctx.get()));
  EXPECT_EQ(made->mime(), "(none)");
}

TEST_F(DevicePagesTest, APathNamingNothingAndABundleMissingGiveTheirErrorPages) {
  bundleH();
  const auto nothing = get("trelk://h/a/../x");
  // An error page is an answer as well: the result is kAnswered, and the title in the header tells
  // the errors apart.
  ASSERT_EQ(nothing.result, MagicHandler::kAnswered);
  Json::Value facts = pageFacts(nothing.body);
  EXPECT_EQ(facts["ids"]["header"].asString(), errorTitle(Event::QUERY_MODEL_NO_SUCH_REQUEST));
  EXPECT_NE(facts["ids"]["body"].asString().find("/a/../x"), std::string::npos) << nothing.body;
  // Kind 5 is kNoSuchRequest. The path in the log and on the page is the one requested, dots
  // included.
  EXPECT_TRUE(log->waitFor("Executing uTrelk magic request trelk://h/a/../x, kind is 5"));

  // The request above logged the very lines whose absence is checked below, so they have to go
  // first.
  log->clear();
  const auto missing = get("trelk://nobundle/get_text");
  ASSERT_EQ(missing.result, MagicHandler::kAnswered);
  EXPECT_EQ(pageFacts(missing.body)["ids"]["header"].asString(),
            errorTitle(Event::GUIREP_BAD_STRUCTURE));
  // Lines may still be on their way to the capture. Absence means something only after the flush,
  // while waitFor does its own waiting.
  ASSERT_TRUE(log->flush());
  // A host without a bundle fails before its URL is classified or executed, although the
  // classifier itself can handle such a host, as its table shows.
  EXPECT_TRUE(log->absent("Classified URL"));
  EXPECT_TRUE(log->absent("Executing uTrelk magic request"));

  // A POST to a path that names no query goes to the device road and ends before any call.
  const auto posted =
      pages.rig.post("trelk://h/nothing", "a=1", "application/x-www-form-urlencoded");
  ASSERT_EQ(posted.result, MagicHandler::kAnswered);
  facts = pageFacts(posted.body);
  // The title matches the one for an unknown path above, but the kind is 0, kDeviceRequest: here
  // the missing query is noticed on the way to the device.
  EXPECT_EQ(facts["ids"]["header"].asString(), errorTitle(Event::QUERY_MODEL_NO_SUCH_REQUEST));
  EXPECT_NE(facts["ids"]["body"].asString().find("/nothing"), std::string::npos);
  EXPECT_TRUE(log->waitFor("Executing uTrelk magic request trelk://h/nothing, kind is 0"));
  // Nothing was cached for h, so the request ended before a connection was made.
  EXPECT_EQ(pages.connections->getConnection("h"), nullptr);
}

TEST_F(DevicePagesTest, AnUnreadableOrBrokenDefinitionFailsTheListWhileTheLoadedDriverServesForms) {
  bundleH();
  const std::string definition = (pages.bundleDir("h") / "trelk/utrelk_queries.xml").string();
  // This request loads the driver while its definition is still good. The later form pages depend
  // on it, so it has to come before the file is changed.
  ASSERT_EQ(get("trelk://h/ping?_show_form").result, MagicHandler::kAnswered);

  // Unreadable (a folder in its place): the driver stays, the list reads the file anew.
  fs::remove(definition);
  // A folder passes the check that the bundle is installed but cannot be read as a file, which
  // separates "unreadable" from "deleted" further down.
  fs::create_directories(definition);
  auto list = get("trelk://h");
  EXPECT_EQ(pageFacts(list.body)["ids"]["header"].asString(),
            errorTitle(Event::GUIREP_BAD_STRUCTURE))
      << list.body;
  EXPECT_TRUE(log->waitFor("Could not read XML model file: " + definition));
  EXPECT_EQ(pageFacts(get("trelk://h/ping?_show_form").body)["ids"]["header"].asString(), "ping");

  // Removes the folder, which is empty, so that a file can take its name again.
  fs::remove(definition);
  // Both elements stay open, so the file can be read but not parsed, and the error differs from
  // the one above.
  writeFile(definition, "<utrelk_queries><query id=\"1\" name=\"x\">");
  list = get("trelk://h/");
  const Json::Value facts = pageFacts(list.body);
  EXPECT_EQ(facts["ids"]["header"].asString(), errorTitle(Event::QUERY_MODEL_PARSE_ERROR))
      << list.body;
  EXPECT_NE(facts["ids"]["body"].asString().find("Model file was " + definition + "."),
            std::string::npos);
  // The file now names just the query x, yet the form of set_level still appears: it comes from
  // the driver loaded at the start.
  EXPECT_EQ(pageFacts(get("trelk://h/set_level?_show_form").body)["ids"]["header"].asString(),
            "set_level");

  // Deleted: the manager no longer finds the bundle installed.
  fs::remove(definition);
  // Having the driver loaded does not help once the file is gone, because the installed check
  // comes first.
  EXPECT_EQ(pageFacts(get("trelk://h/ping?_show_form").body)["ids"]["header"].asString(),
            errorTitle(Event::GUIREP_BAD_STRUCTURE));
}

TEST_F(DevicePagesTest, DriverTemplatePathsStayInTheBundle) {
  std::string dataDir;
  ASSERT_TRUE(UTrelkRequestHelper::userDataDir(dataDir));
  // The expected folder is built from the host alone; the path "q" of the URL plays no part. No
  // bundle exists yet, so the table shows that the path is calculated without looking for the
  // file.
  const std::string trelkDir = dataDir + "/html_dd/h/trelk/";
  // Refused are absolute names and names with ".." as a whole part, even where the result would
  // stay inside, as in "a/../t.tpt". Two dots within a part, "a..b.tpt", are an ordinary name, and
  // so is "%2e%2e", which is not decoded.
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"t.tpt", true},       {"sub/t.tpt", true}, {"%2e%2e/t.tpt", true},
               {"a..b.tpt", true},    {"../t.tpt", false}, {"a/../t.tpt", false},
               {"/etc/t.tpt", false}, {"..", false}};
  for (const auto& c : cases) {
    // The marker shows that a refused name leaves the output string as it was.
    std::string path = "untouched";
    EXPECT_EQ(MagicRenderingHelper::calcUserTemplatePath("trelk://h/q", c.name, path), c.ok)
        << c.name;
    EXPECT_EQ(path, c.ok ? trelkDir + c.name : "untouched") << c.name;
  }
  std::string path;
  EXPECT_FALSE(MagicRenderingHelper::calcUserTemplatePath("no url", "t.tpt", path));

  // A query whose template name leaves the bundle renders nothing.
  pages.bundle(
      "h",
      "<utrelk_queries><query id=\"1\" name=\"evil\" template=\"../../secret.tpt\"><request/>"
      "<response/></query></utrelk_queries>");
  // This lands in html_dd/secret.tpt, exactly where "../../secret.tpt" leads from html_dd/h/trelk.
  // As the file exists, the failure below comes from the refused name and not from a missing file,
  // which would have given the generated form.
  pages.put("h", "../secret.tpt", "SECRET");
  auto made = pages.rig.context("trelk://h/evil");
  EXPECT_FALSE(ShowTemplateCommand().handleUtrelkTaskComplete(made->ctx.get()));
  EXPECT_EQ(made->body().find("SECRET"), std::string::npos);
}

TEST_F(DevicePagesTest, TheTemplatePreviewOfAQueryHasEmptyValues) {
  pages.bundle(
      "h", kDeviceQueries,
      {{"trelk/set_level.tpt",
        "N=[${_REQUEST.N}] level=[${level}][${_RESPONSE.level}] on @trelk_html(${_host})"}});
  // The handler would take this URL as a device request, because it names a query; the preview is
  // therefore asked for directly.
  auto made = pages.rig.context("trelk://h/set_level");
  ASSERT_TRUE(ShowTemplateCommand().handleUtrelkTaskComplete(made->ctx.get()));
  EXPECT_EQ(made->body(), "N=[] level=[][] on h");
  MagicParameters& params = made->ctx->params();
  // Each response and request parameter is present with an empty value, so a template can refer to
  // it before any reply exists.
  EXPECT_EQ(params.getHashParameters()["_RESPONSE"],
            (std::map<std::string, std::string>{{"level", ""}}));
  EXPECT_EQ(params.getHashParameters()["_REQUEST"],
            (std::map<std::string, std::string>{{"N", ""}}));

  // Without the template: the form with the notice naming the missing file.
  made = pages.rig.context("trelk://h/get_text");
  // A missing template is no failure: the command still returns true and renders a generated view.
  ASSERT_TRUE(ShowTemplateCommand().handleUtrelkTaskComplete(made->ctx.get()));
  const std::string missing = (pages.bundleDir("h") / "trelk/get_text.tpt").string();
  EXPECT_EQ(made->ctx->params().get("_message"), "<i>Note: Template file '" + missing +
                                                     "' could not be found - please add this file "
                                                     "to HTML Device Driver bundle to replace this "
                                                     "auto-generated view</i>");
  EXPECT_EQ(pageFacts(made->body())["ids"]["header"].asString(), "get_text");
}

TEST_F(DevicePagesTest, WithoutACachedConnectionTheDescriptorIsThePlainOne) {
  auto made = pages.rig.context("trelk://h/q");
  const HtmlDeviceDriverDescriptorPtr descriptor =
      MagicRenderingHelper::createHtmlDdDescriptor(*made->ctx, "h");
  ASSERT_TRUE(descriptor);
  // The hardware version and the override come from a connection; without one both stay empty and
  // the descriptor selects the default driver.
  EXPECT_EQ(descriptor->hwVersion(), "");
  EXPECT_FALSE(descriptor->hasOverride());
  EXPECT_TRUE(log->waitFor(
      "No cached connection for h - any HTML DD override directive from device has been lost "
      "and default HTML DD will be used"));
  std::string path;
  MagicRenderingHelper helper(made->ctx.get());
  // With no override the template comes from the installed skin, so the path must equal the one
  // qualifySkinFileName gives.
  ASSERT_TRUE(helper.calcPluginTemplatePath("show_form.tpt", path));
  std::string expected;
  ASSERT_TRUE(MagicContext::qualifySkinFileName("trelk", "templates/show_form.tpt", expected));
  EXPECT_EQ(path, expected);
}

TEST_F(DevicePagesTest, TheModelCacheKeysByHostAndName) {
  // The models are empty; the checks compare pointers, so each lookup must return the very object
  // that was added.
  auto first = std::make_shared<QueryModel>();
  auto second = std::make_shared<QueryModel>();
  auto third = std::make_shared<QueryModel>();
  // Hosts of this test alone: the cache lives as long as the process.
  EXPECT_EQ(UTrelkRequestHelper::findCachedQueryModel("cache-a.test", "q"), nullptr);
  UTrelkRequestHelper::addQueryModelToCache("cache-a.test", "q", first);
  UTrelkRequestHelper::addQueryModelToCache("cache-b.test", "q", second);
  EXPECT_EQ(UTrelkRequestHelper::findCachedQueryModel("cache-a.test", "q"), first);
  EXPECT_EQ(UTrelkRequestHelper::findCachedQueryModel("cache-b.test", "q"), second);
  // Adding under a key already in use replaces the model, and the same query name under another
  // host keeps its own.
  UTrelkRequestHelper::addQueryModelToCache("cache-a.test", "q", third);
  EXPECT_EQ(UTrelkRequestHelper::findCachedQueryModel("cache-a.test", "q"), third);
  EXPECT_EQ(UTrelkRequestHelper::findCachedQueryModel("cache-b.test", "q"), second);
  EXPECT_TRUE(log->waitFor("Using cached query model for cache-a.test/q"));
  EXPECT_TRUE(log->waitFor("No cached query model found for cache-a.test/q"));
}

TEST_F(DevicePagesTest, AReplyOfTheWrongSizeIsRecorded) {
  auto made = pages.rig.context("trelk://h/q");
  DeviceRequestTask task("trelk://h/q", {}, *made->ctx);
  // A new task already reports an error, so one that ends before anything sets a result does not
  // pass for a success.
  EXPECT_EQ(task.errorCode(), Event::INTERNAL_ERROR);
  uint8_t bytes[2] = {0xab, 0xcd};
  OBuffer reply(bytes, sizeof bytes);
  // The arguments are the size received and the size expected. The received size becomes the error
  // message, here "2", and the bytes themselves go to the log.
  task.handleUnexpectedResponse(2, 4, reply);
  EXPECT_EQ(task.errorCode(), Event::UNEXPECTED_RESPONSE_SIZE);
  EXPECT_EQ(task.errorMessage(), "2");
  EXPECT_TRUE(log->waitFor("Unexpected response - 2 bytes received, expected 4: "));
  EXPECT_EQ(task.connectionManager(), pages.connections);
  // No call was started, so there is no connection to close, and cleanup still succeeds.
  EXPECT_TRUE(task.cleanup());
  const TSI tsi;
  const ErrorInfo info(tsi, {}, __FILE__, __LINE__);
  // A callback on the task is logged and leaves the recorded error in place, as the last check
  // shows.
  task.callback(100, 0, info);
  EXPECT_TRUE(log->waitFor("Active request instance got callback: " + message(100, 0, info)));
  EXPECT_EQ(task.errorCode(), Event::UNEXPECTED_RESPONSE_SIZE);
}

TEST_F(DevicePagesTest, TheControllersHelpersForOtherCallers) {
  bundleH();
  UTrelkControllerImpl controller(pages.rig.session, nullptr, nullptr);
  auto made = pages.rig.context("trelk://h/get_text?x=1#f");
  // The query string and the fragment both go, and the path stays.
  controller.stripParameters(*made->ctx);
  EXPECT_EQ(made->ctx->getUrl(), "trelk://h/get_text");
  controller.stripAllButHost(*made->ctx);
  EXPECT_EQ(made->ctx->getUrl(), "trelk://h");
  made->ctx->setUrl("no url");
  // A URL that does not parse becomes empty instead of staying as it was.
  controller.stripParameters(*made->ctx);
  EXPECT_EQ(made->ctx->getUrl(), "");
  std::string out = "untouched";
  EXPECT_TRUE(controller.createTryAgainUrl("trelk://h:7/a/b?c=d", out));
  // The port 7 is dropped along with the query string, while the whole path is kept.
  EXPECT_EQ(out, "trelk://h/a/b");
  EXPECT_FALSE(controller.createTryAgainUrl("no url", out));

  // The default page: the query list, whatever the path.
  made = pages.rig.context("trelk://h/sub/p.tpt?v=1");
  // The path names a template in the bundle, which a normal request would render; this method goes
  // to the list regardless, one link for each of the four queries.
  ASSERT_TRUE(controller.executeShowDefaultPage(*made->ctx));
  EXPECT_EQ(pageFacts(made->body())["links"].size(), 4u) << made->body();

  made = pages.rig.context("trelk://h/x");
  // True means that the error page was rendered, not that the request succeeded.
  EXPECT_TRUE(controller.handleError(*made->ctx, Event::INVALID_URL, "the detail"));
  const Json::Value facts = pageFacts(made->body());
  EXPECT_EQ(facts["ids"]["header"].asString(), errorTitle(Event::INVALID_URL));
  EXPECT_TRUE(log->waitFor("Handling error, ending active request ec 2000042(the detail)"));
  // Only execute keeps a descriptor.
  EXPECT_FALSE(controller.htmlDdDescriptor());
  // Nothing here holds on to the context after this statement, so the descriptor read next is the
  // one the controller keeps.
  ASSERT_TRUE(controller.execute(*pages.rig.context("trelk://h/t")->ctx));
  ASSERT_TRUE(controller.htmlDdDescriptor());
  EXPECT_EQ(controller.htmlDdDescriptor()->deviceUrl(), "trelk://h/t");
}

TEST_F(DevicePagesTest, TheFactoriesHandedToTheControllerChangeNothing) {
  bundleH();
  // This controller gets its connection factories from outside, while the plain request below
  // passes no controller at all.
  UTrelkController given(pages.rig.session,
                         std::make_shared<UTrelkConnectionFactory>(pages.rig.session),
                         std::make_shared<FramingConnectionAdapterFactory>(pages.rig.session));
  // One URL each for the list, the form, a template and the error page. None of them calls a
  // device, so the factories must not affect the answer.
  for (const char* url :
       {"trelk://h", "trelk://h/set_level?_show_form", "trelk://h/t", "trelk://h/nothing"}) {
    SCOPED_TRACE(url);
    const auto own = pages.rig.request(url);
    const auto withFactories = pages.rig.request(url, nullptr, &given);
    EXPECT_EQ(own.result, MagicHandler::kAnswered);
    EXPECT_EQ(withFactories.result, own.result);
    EXPECT_EQ(withFactories.mimeType, own.mimeType);
    EXPECT_EQ(withFactories.body, own.body);
  }
}

// webui_cli, as a person runs it on a user data directory: the query list of an unpacked bundle.
TEST_F(DevicePagesTest, WebUiCliShowsTheQueryList) {
  bundleH();
  // The skin as the web UI installs it on first use.
  ASSERT_EQ(get("trelk://h/ping?_show_form").result, MagicHandler::kAnswered);
  std::string out;
  // The tool runs as its own process and does not share the Configuration the rig changed in this
  // one, so the setting that prevents driver installation has to be passed again.
  ASSERT_EQ(runProgram({TRELK_WEBUI_CLI, "--data-dir", pages.rig.data.str(), "--config",
                        "deviceDriverInstallation=never", "trelk://h"},
                       "", out, 30000),
            0)
      << out;
  EXPECT_NE(out.find("result: 1\nmime type: text/html\n"), std::string::npos) << out;
  // The tool prints its header lines, an empty line and then the page; the page starts two
  // characters after the first double line break.
  const Json::Value facts = pageFacts(out.substr(out.find("\n\n") + 2));
  EXPECT_EQ(facts["links"].size(), 4u) << out;
  // On the query list the header is the host, where a form shows the query's name.
  EXPECT_EQ(facts["ids"]["header"].asString(), "h");
}

}  // namespace
}  // namespace test
}  // namespace trelk
