#pragma once
// The device pages under test: the web UI rig with the default skin's bundle, a session with a
// real device-connection cache and HTML driver manager that installs nothing (the tests unpack
// the device's bundle below html_dd/<host> themselves), and what the tests read from a page
// (python3's html.parser through page_facts.py). Header-only: only the device-page suites use it.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <boost/filesystem.hpp>

#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "base/configuration.h"
#include "support/file_text.h"
#include "support/run_program.h"
#include "support/source_dir.h"
#include "support/webui_rig.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {

// A device's interface: a query without request parameters answering a raw text (its template
// "get_text.tpt" is in the bundle only when a test puts it there), one with a uint16 parameter,
// one whose response is JSON (with a template beside it) and one without parameters at all.
inline const char* const kDeviceQueries =
    "<utrelk_queries>"
    "<query id=\"1\" name=\"get_text\" description=\"Reads the text\"><request/>"
    "<response><parameter name=\"text\" type=\"raw\"/></response></query>"
    "<query id=\"2\" name=\"set_level\" description=\"Sets the level\">"
    "<request><parameter name=\"N\" type=\"uint16\"/></request>"
    "<response><parameter name=\"level\" type=\"uint16\"/></response></query>"
    "<query id=\"3\" name=\"status.json\" template=\"status.tpt\"><request/>"
    "<response format=\"application/json\"><parameter name=\"text\" "
    "type=\"raw\"/></response></query>"
    "<query id=\"4\" name=\"ping\" description=\"Answers\"><request/><response/></query>"
    "</utrelk_queries>";

inline std::string pageFactsScript() {
  return test::testSourcePath("app/client/impl/magic/utrelk/page_facts.py");
}

// What page_facts.py reads from the page; null when python3 failed.
inline Json::Value pageFacts(const std::string& html) {
  std::string out;
  if (runProgram({"python3", pageFactsScript()}, html, out) != 0) return Json::Value();
  Json::Value facts;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(out.data(), out.data() + out.size(), &facts, &errors)) return Json::Value();
  return facts;
}

// The title the error page shows for the code.
inline std::string errorTitle(int code) {
  std::string title;
  std::string body;
  (void)detailedMessage(code, title, body, "", "", "");
  return title;
}

class DevicePagesRig {
 public:
  DevicePagesRig() {
    rig.provideSkinBundle();
    setConfig("deviceDriverInstallation=never");
    rig.session->setUTrelkConnectionManager(connections);
    rig.session->setHtmlDDManager(
        std::make_shared<HtmlDDManager>("HtmlDDManager-device-pages", rig.session));
  }
  DevicePagesRig(const DevicePagesRig&) = delete;
  DevicePagesRig& operator=(const DevicePagesRig&) = delete;

  static void setConfig(const std::string& item) {
    ASSERT_TRUE(Configuration::instance->updateItem(1, item)) << item;
  }

  boost::filesystem::path bundleDir(const std::string& host) const {
    return rig.data / "html_dd" / host;
  }
  // The device's installed bundle: its interface definition and further files by their path
  // below the bundle's folder ("static/index.html", "trelk/get_text.tpt", "manifest.json").
  void bundle(const std::string& host, const std::string& xml = kDeviceQueries,
              const std::map<std::string, std::string>& files = {}) {
    boost::filesystem::create_directories(bundleDir(host) / "trelk");
    boost::filesystem::create_directories(bundleDir(host) / "static");
    writeFile((bundleDir(host) / "trelk/utrelk_queries.xml").string(), xml);
    for (const auto& file : files) put(host, file.first, file.second);
  }
  void put(const std::string& host, const std::string& relative, const std::string& text) {
    const boost::filesystem::path path = bundleDir(host) / relative;
    boost::filesystem::create_directories(path.parent_path());
    writeFile(path.string(), text);
  }
  std::string staticDir(const std::string& host) const {
    return (bundleDir(host) / "static").string();
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
  std::shared_ptr<UTrelkConnectionManager> connections =
      std::make_shared<UTrelkConnectionManager>();
};

}  // namespace test
}  // namespace trelk
