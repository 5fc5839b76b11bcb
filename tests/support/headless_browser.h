#pragma once
// Headless Chromium for checking pages as a browser shows them: a fresh profile per run,
// --no-sandbox only when running as root, and a time limit after which the browser and its
// helper processes are killed.
#include <string>

namespace trelk {
namespace test {

class HeadlessBrowser {
 public:
  // The browser is installed.
  static bool available();
  // The DOM after the page's scripts ran (and redirects were followed), as --dump-dom prints it.
  // False when the browser failed or ran out of time.
  static bool dumpDom(const std::string& url, std::string& dom, int timeoutMs = 60000);
  // A PNG screenshot of the page at `pngPath`.
  static bool screenshot(const std::string& url, const std::string& pngPath, int timeoutMs = 60000);
  // The PNG shows more than one colour (python3 decodes it).
  static bool pngHasContent(const std::string& pngPath);
};

}  // namespace test
}  // namespace trelk
