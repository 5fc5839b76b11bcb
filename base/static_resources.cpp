#include "base/static_resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/environment_unix.h"
#include "base/log.h"

namespace fs = boost::filesystem;

namespace trelk {

namespace {

const std::string kBundleName = "roots/cacert.pem";

bool isPrivateKey(const std::string& name) {
  static const std::string suffix = ".key";
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Opens, truncates and fills the file; a private file never exists with a wider mode than 0600
// while it holds the new text.
bool writeFile(const fs::path& path, const std::vector<std::string>& pieces, bool privateFile) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, privateFile ? 0600 : 0666);
  if (fd < 0) return false;
  bool ok = !privateFile || ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  for (size_t i = 0; ok && i < pieces.size(); ++i) ok = writeFully(fd, pieces[i]);
  ok = ok && writeFully(fd, "\n");
  return (::close(fd) == 0) && ok;
}

bool userDataDir(std::string& dir) {
  return Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false));
}

}  // namespace

bool StaticResources::installFiles() {
  std::string dir;
  return userDataDir(dir) && installFiles(dir);
}

bool StaticResources::installFiles(const std::string& dir) {
  TLOG_TRACE << "Installing resources to " << dir;
  return installFile(dir, "roots/ca.crt", cacrt) && installFile(dir, "roots/ca-2016.crt", ca2016crt) &&
         installFile(dir, kBundleName, cacertpem) && installFile(dir, "users/guest.crt", guestcrt) &&
         installFile(dir, "users/guest.key", guestkey) && installFile(dir, "users/guest-2016.crt", guest2016crt) &&
         installFile(dir, "users/guest-2016.key", guest2016key);
}

bool StaticResources::installCurlCertificates() {
  std::string dir;
  return userDataDir(dir) && installCurlCertificates(dir);
}

bool StaticResources::installCurlCertificates(const std::string& dir) {
  TLOG_TRACE << "Installing curl certificates to " << dir;
  return installFile(dir, kBundleName, cacertpem);
}

bool StaticResources::installFile(const std::string& dir, const std::string& name, const std::string& text) {
  return installFile(dir, name, std::vector<std::string>{text});
}

bool StaticResources::installFile(const std::string& dir, const std::string& name,
                                  const std::vector<std::string>& pieces) {
  const fs::path target = fs::path(dir) / name;
  boost::system::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec || !fs::is_directory(target.parent_path(), ec)) {
    TLOG_ERROR << "Error creating directory for static resource '" << name << "' in " << dir;
    return false;
  }
  if (!writeFile(target, pieces, isPrivateKey(name))) {
    TLOG_ERROR << "Error writing static resource '" << name << "' to " << dir;
    return false;
  }
  TLOG_INFO << "Successfully installed '" << name << "' to " << dir;
  return true;
}

}  // namespace trelk
