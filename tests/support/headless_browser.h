#pragma once
// Headless Chromium for checking pages as a browser shows them: a fresh profile per run,
// --no-sandbox only when running as root, and a time limit after which the browser and its
// helper processes are killed.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trelk {
namespace test {

class HeadlessBrowser {
 public:
  // The browser is installed.
  static bool available();
  // The DOM after the page's scripts ran (and redirects were followed), as --dump-dom prints it.
  // False when the browser failed or ran out of time.
  static bool dumpDom(const std::string& url, std::string& dom, int timeoutMs = 60000);
  // Loads `url` and reads its DOM (as document.documentElement.outerHTML) through the browser's
  // DevTools pipe every 100 ms until `done` holds for it, at most `timeoutMs` of real time; `dom`
  // is the last one read. For pages that navigate on by script after a request, which the virtual
  // clock of dumpDom may never end. False when `done` never held.
  static bool waitForDom(const std::string& url, const std::function<bool(const std::string&)>& done,
                         std::string& dom, int timeoutMs = 60000);
  // A PNG screenshot of the page at `pngPath`.
  static bool screenshot(const std::string& url, const std::string& pngPath, int timeoutMs = 60000);
  // The PNG shows more than one colour (python3 decodes it).
  static bool pngHasContent(const std::string& pngPath);
  // Each of the PNGs does, read by one python run.
  static bool pngsHaveContent(const std::vector<std::string>& pngPaths);

  // One browser for several pages in turn, where a browser per page costs a second or more of
  // start-up each: a page's DOM as dumpDom gives it, and its screenshot (800x600) as screenshot
  // makes it. The start-up and each call end by the time limit, each counted from its own start.
  class Session {
   public:
    explicit Session(int timeoutMs = 60000);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // The browser runs and has a page.
    bool started() const;
    // Loads `url` in the page, then runs it on the virtual clock (5 s, paused while a fetch is
    // pending); the DOM after that. False when the load failed or the time ran out.
    bool dumpDom(const std::string& url, std::string& dom);
    // A PNG screenshot of the page as dumpDom left it, at `pngPath`.
    bool screenshot(const std::string& pngPath);

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
};

}  // namespace test
}  // namespace trelk
