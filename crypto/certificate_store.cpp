/*
 * Creates, removes and reads the certificate folders below one root directory. Both constructors
 * try to create the folders at once and discard the result, so a caller learns from
 * isInitialized() whether the tree is there; removal and enumerateRootCertificates do nothing
 * without it. Loading goes from the base locations to the "roots" folder of each, and from there
 * file by file into the given CertificateRootStore.
 */
#include "crypto/certificate_store.h"

#include <sstream>

#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/text_helpers.h"
#include "crypto/cert_file_paths.h"
#include "crypto/certificate.h"
#include "crypto/certificate_root_store.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace fs = boost::filesystem;

namespace trelk {
namespace {

const char* const kSubdirs[] = {"users", "devices", "roots"};

bool sameFolder(const std::string& a, const std::string& b) {
  boost::system::error_code ec;
  // equivalent() compares what the paths lead to, so a link and its target match. When that cannot
  // be determined, the normalised texts decide: "a/./b" equals "a/b".
  const bool same = fs::equivalent(a, b, ec);
  return ec ? fs::path(a).lexically_normal() == fs::path(b).lexically_normal() : same;
}

}  // namespace

CertificateStore::CertificateStore() : tracker_("trelk::CertificateStore") {
  (void)Environment::accessInstance(false)->getTrelkUserDataDir(root_, Configuration::instance->dataDir(false));
  (void)initCertificateStore();
}

CertificateStore::CertificateStore(const std::string& root) : root_(root), tracker_("trelk::CertificateStore") {
  (void)initCertificateStore();
}

bool CertificateStore::initCertificateStore() {
  if (initialized_) return true;
  // An empty root would make the folder names relative to the working directory.
  if (root_.empty()) return false;
  bool all = true;
  for (const char* name : kSubdirs) {
    // The call stands before the && so that each folder is tried even after one has failed.
    all = CommonEnvironment::ensureDirExists((fs::path(root_) / name).string()) && all;
  }
  initialized_ = all;
  return all;
}

bool CertificateStore::removeCertificateStore() {
  if (!initialized_) return true;
  bool result = true;
  for (const char* name : kSubdirs) {
    const fs::path dir = fs::path(root_) / name;
    boost::system::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and is removed.
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    fs::remove_all(dir, ec);
    if (ec) {
      result = false;
    } else {
      // One removed folder makes the tree incomplete; clearing the flag lets initCertificateStore
      // create it again.
      initialized_ = false;
    }
  }
  return result;
}

void CertificateStore::getBaseLocations(std::vector<std::string>& out) {
  // Built-in profiles are optional; the search falls back to the user data directory, which is
  // often the store's own root: that folder is read once, not twice.
  std::string resourceDir;
  (void)Environment::accessInstance(false)->findResourceDir(resourceDir, "users");
  out.clear();
  // The root comes first, so its certificates are inserted before those of the resource folder.
  out.push_back(root_);
  if (!resourceDir.empty() && !sameFolder(resourceDir, root_)) out.push_back(resourceDir);
}

bool CertificateStore::getDirNamesForBackup(std::vector<std::string>& out) {
  out.push_back("users");
  out.push_back("devices");
  return true;
}

int CertificateStore::enumerateRootCertificates(CertificateRootStore& roots) {
  if (!initialized_) return 0;
  TLOG_TRACE << "Looking for root certificates...";
  std::vector<std::string> bases;
  getBaseLocations(bases);
  int total = 0;
  for (const std::string& base : bases) {
    const fs::path dir = fs::path(base) / "roots";
    if (!entryExists(dir)) {
      TLOG_TRACE << "Root certificate dir " << dir << " does not exist (base=" << base << ")";
      continue;
    }
    const size_t n = loadFromRootDir(dir.string(), roots);
    if (n != 0) {
      TLOG_INFO << "Successfully added " << n << " root cert(s) from " << dir;
      total += static_cast<int>(n);
    }
  }
  if (total != 0) return total;
  TLOG_WARN << "No root certificates inserted in root store, looked in " << joinedLocations(bases);
  return 0;
}

size_t CertificateStore::loadFromRootDir(const std::string& dir, CertificateRootStore& roots) {
  TLOG_TRACE << "Scanning dir " << dir << " for root certificates...";
  size_t count = 0;
  // A file-system error past the opening ends this folder with what it gave so far: it must
  // not escape into the login that asked for the roots.
  const boost::system::error_code error = forEachCertFile(dir, [&](const fs::path& path) {
    Certificate::Ptr cert = Certificate::createFromFile(path.string(), false);
    if (!cert) {
      TLOG_WARN << "Loading root certificate from '" << dir << "/" << path.filename().string() << "' failed";
      // Ends the callback for this file without counting it; the count covers certificates that
      // went into roots.
      return;
    }
    (void)roots.insert(cert);
    TLOG_INFO << "Add root certificate from " << path;
    ++count;
    TLOG(LogMask::USER1) << "Root Certificate:\n" << *cert;
  });
  if (error) {
    TLOG_WARN << "Error " << errorCodeText(error) << " reading root certificate dir " << fs::path(dir) << ", " << count
              << " root cert(s) loaded from it";
  }
  return count;
}

}  // namespace trelk
