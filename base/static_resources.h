#pragma once
// The built-in resource files: the engine's two root certificates, the public CA bundle for
// HTTPS and two guest profiles, written into a directory on request.
#include <string>
#include <vector>

namespace trelk {

// Each text begins and ends with a line end. The CA bundle is a header piece followed by one
// piece per authority; the file is their concatenation.
extern const std::string cacrt;
extern const std::string ca2016crt;
extern const std::vector<std::string> cacertpem;
extern const std::string guestcrt;
extern const std::string guestkey;
extern const std::string guest2016crt;
extern const std::string guest2016key;

class StaticResources {
 public:
  StaticResources() = delete;

  // All seven files into the user data directory; false with nothing written when the
  // environment cannot give that directory.
  static bool installFiles();
  // All seven files below `dir`, in a fixed order; stops at the first failure (files written
  // before it stay).
  static bool installFiles(const std::string& dir);
  // "roots/cacert.pem" alone, into the user data directory or below `dir`.
  static bool installCurlCertificates();
  static bool installCurlCertificates(const std::string& dir);
  // One file `dir`/`name` (name may hold a sub-folder, created when missing) from a text or a
  // list of pieces written back to back, then one line end. An existing file is overwritten.
  // Files named "*.key" are created readable and writable by their owner only. False when the
  // folder cannot be made or any part of the file cannot be written.
  static bool installFile(const std::string& dir, const std::string& name, const std::string& text);
  static bool installFile(const std::string& dir, const std::string& name, const std::vector<std::string>& pieces);
};

}  // namespace trelk
