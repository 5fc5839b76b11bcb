#include "crypto/cert_file_paths.h"

#include <boost/filesystem/operations.hpp>

#include "base/text_helpers.h"

namespace fs = boost::filesystem;

namespace trelk {

bool entryExists(const fs::path& p) {
  boost::system::error_code ec;
  return fs::exists(fs::status(p, ec));
}

std::string joinedLocations(const std::vector<std::string>& locations) {
  std::string out;
  for (const std::string& location : locations) {
    if (!out.empty()) out += ", ";
    out += location;
  }
  return out;
}

std::string errorCodeText(const boost::system::error_code& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

boost::system::error_code forEachCertFile(const std::string& dir, const std::function<void(const fs::path&)>& visit) {
  boost::system::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return boost::system::error_code();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const fs::path path = it->path();
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::status_error) return ec;
    ec.clear();
    if (st.type() != fs::regular_file || to_lowercase(path.extension().string()) != ".crt") continue;
    visit(path);
  }
  return ec;
}

}  // namespace trelk
